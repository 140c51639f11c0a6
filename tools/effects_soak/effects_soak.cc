// Drives the library's effects C interface for a long run as a camera host
// would, with faults mixed in, and checks that nothing is lost: frames from
// one thread, the effect switched from another, a repeated timestamp, a
// missing and an undecodable background now and then. Every frame sent must
// end rendered, refused (false) or failed with the library's error line; and
// after each fault, a frame sent after the host's next set-effect request
// must be rendered. Memory, with what holds it, and the GL textures of the
// share group are reported after loading, after one pass over the effects,
// at the end and after deletion.

#include <GLES3/gl3.h>
#include <getopt.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "effects_pipeline/effects_pipeline_c.h"
#include "effects_pipeline/testing/default_config.h"
#include "effects_pipeline/testing/effects_host.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "effects_soak";
constexpr char kUsage[] =
    "Usage: effects_soak [options]\n"
    "Sends camera frames through the library's effects C interface from one\n"
    "thread while another switches the effect over blur, replace, relight,\n"
    "all and none, injects faults, and checks that every frame is rendered,\n"
    "refused or reported failed, and that rendering resumes after a fault.\n"
    "  -n, --frames N        frames to send (default 1000)\n"
    "  -s, --size WxH        frame size (default 1280x720)\n"
    "  -k, --switch-every K  switch the effect every K frames (default 50)\n"
    "  -m, --fault-every M   inject a fault every M frames, 0 for none\n"
    "                        (default 100): in turn a repeated timestamp, a\n"
    "                        missing background, an undecodable background\n"
    "  -f, --fps F           send F frames a second, as a camera does; frames\n"
    "                        the graph cannot take then fail and are reported\n"
    "                        (default 0: two at a time, each pair waited for)\n"
    "  -h, --help            show this help\n"
    "Exit code 0 when everything is accounted for, 1 otherwise, 2 on usage\n"
    "errors.\n";

// Frames sent between two waits for the graph: no more than the effect's
// frames-in-flight limit, so that none is dropped for being one too many.
constexpr int kFramesPerWait = 2;
// Sent after the others, each waited for.
constexpr int kClosingFrames = 2;
constexpr auto kCompletionTimeout = std::chrono::minutes(5);
// In the library's line for frames over the frames-in-flight limit.
constexpr char kThrottled[] = "InputWasThrottledStatus";
// Texture names probed for the GL texture count.
constexpr GLuint kTextureNamesProbed = 1 << 20;

struct Effect {
  const char* name;
  bool blur;
  bool replace;
  bool relight;
};
constexpr Effect kEffects[] = {{"blur", true, false, false},
                               {"replace", false, true, false},
                               {"relight", false, false, true},
                               {"all", true, true, true},
                               {"none", false, false, false}};

// What the callbacks report; they carry no context, so it is process-wide.
struct Outcomes {
  std::mutex mu;
  std::condition_variable changed;
  std::set<int64_t> rendered;
  int64_t rendered_twice = 0;
  std::vector<bool> completions;
  // Frames the library reported failed in its error lines.
  int64_t reported_failed = 0;
  int64_t error_lines = 0;
  // The error lines by text (without a failure line's frame count): how
  // many, and the frames they reported failed. Tells what became of frames
  // that were not rendered.
  std::map<std::string, std::pair<int64_t, int64_t>> errors;
  // Lines reporting frames refused for the frames-in-flight limit.
  int64_t throttled_lines = 0;
};
Outcomes& Get() {
  static auto* outcomes = new Outcomes;
  return *outcomes;
}

void OnFrame(void*, int64_t timestamp, uint32_t, uint32_t, uint32_t) {
  Outcomes& o = Get();
  std::lock_guard<std::mutex> lock(o.mu);
  if (!o.rendered.insert(timestamp).second) ++o.rendered_twice;
  o.changed.notify_all();
}

int64_t ThrottledLines() {
  Outcomes& o = Get();
  std::lock_guard<std::mutex> lock(o.mu);
  return o.throttled_lines;
}

void OnCompletion(bool success) {
  Outcomes& o = Get();
  std::lock_guard<std::mutex> lock(o.mu);
  o.completions.push_back(success);
  o.changed.notify_all();
}

// "STATUS WAS NOT OK: <message> (<n> frame(s) failed since the last report)"
void OnLog(quelvin_ml_effects_LogSeverity severity, const char* message,
           size_t length) {
  if (severity < QUELVIN_ML_EFFECTS_LOG_ERROR) return;
  std::string line(message, length);
  int64_t frames = 0;
  static constexpr char kFailed[] = "STATUS WAS NOT OK: ";
  static constexpr char kCount[] = " failed since the last report)";
  if (line.rfind(kFailed, 0) == 0 && line.size() > std::strlen(kCount) &&
      line.compare(line.size() - std::strlen(kCount), std::strlen(kCount),
                   kCount) == 0) {
    const size_t open = line.rfind(" (");
    if (open != std::string::npos) {
      frames = std::strtoll(line.c_str() + open + 2, nullptr, 10);
      line.resize(open);
    }
  }
  Outcomes& o = Get();
  std::lock_guard<std::mutex> lock(o.mu);
  o.reported_failed += frames;
  ++o.error_lines;
  if (line.find(kThrottled) != std::string::npos) ++o.throttled_lines;
  auto& [lines, failed] = o.errors[line];
  ++lines;
  failed += frames;
}

// Resident memory, and what holds it: anonymous pages (malloc's among
// them, the bytes it has handed out and those it keeps free) and pages of
// mapped files (the code and data of the libraries and drivers) and shared
// memory.
struct Memory {
  double resident_mib = 0;
  double anonymous_mib = 0;
  double files_mib = 0;
  double shared_mib = 0;
  double malloc_used_mib = 0;
  double malloc_free_mib = 0;
};
Memory MeasureMemory() {
  Memory memory;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    double* field = line.rfind("VmRSS:", 0) == 0      ? &memory.resident_mib
                    : line.rfind("RssAnon:", 0) == 0  ? &memory.anonymous_mib
                    : line.rfind("RssFile:", 0) == 0  ? &memory.files_mib
                    : line.rfind("RssShmem:", 0) == 0 ? &memory.shared_mib
                                                      : nullptr;
    if (field != nullptr) {
      *field = std::strtod(line.c_str() + line.find(':') + 1, nullptr) / 1024;
    }
  }
  const struct mallinfo2 heap = mallinfo2();
  memory.malloc_used_mib =
      static_cast<double>(heap.uordblks + heap.hblkhd) / (1 << 20);
  memory.malloc_free_mib = static_cast<double>(heap.fordblks) / (1 << 20);
  return memory;
}

// Live texture objects of the share group, by name; the host's context is
// current.
struct TextureCount {
  int live = 0;
  GLuint highest = 0;
};
TextureCount CountTextures() {
  TextureCount count;
  for (GLuint name = 1; name < kTextureNamesProbed; ++name) {
    if (glIsTexture(name)) {
      ++count.live;
      count.highest = name;
    }
  }
  return count;
}

// A frame of colour bands that move with `phase`.
quelvin::testing::RgbaImage Pattern(int width, int height, int phase) {
  quelvin::testing::RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &image.pixels[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>((x * 255) / width);
      p[1] = static_cast<uint8_t>((y * 255) / height);
      p[2] = static_cast<uint8_t>(((x + y) / 16 + phase * 40) % 256);
      p[3] = 255;
    }
  }
  return image;
}

struct Options {
  int64_t frames = 1000;
  int width = 1280;
  int height = 720;
  int64_t switch_every = 50;
  int64_t fault_every = 100;
  int64_t fps = 0;
};

// Resident memory and GL textures at one moment.
struct Sample {
  Memory memory;
  TextureCount textures;
  int64_t frame = 0;
};
Sample TakeSample(int64_t frame) {
  return {MeasureMemory(), CountTextures(), frame};
}

// The soak itself: the frame thread (the caller, with the host's context
// current) and the set-effect thread.
class Soak {
 public:
  // `images` holds the undecodable backgrounds; borrowed.
  Soak(const Options& options, void* pipeline,
       quelvin::testing::ImageDirectory* images)
      : options_(options), pipeline_(pipeline), images_(images) {}

  // False (after a line on stderr) when the set-effect thread found a fault.
  bool Run(const std::vector<GLuint>& textures);

  int64_t sent() const { return sent_; }
  int64_t refused() const { return refused_; }
  int64_t accepted() const {
    return static_cast<int64_t>(accepted_timestamps_.size());
  }
  // Ascending.
  const std::vector<int64_t>& accepted_timestamps() const {
    return accepted_timestamps_;
  }
  int repeated_timestamps() const { return repeated_timestamps_; }
  int missing_backgrounds() const { return missing_backgrounds_; }
  int undecodable_backgrounds() const { return undecodable_backgrounds_; }
  int64_t set_effects() const { return set_effects_; }
  // Each switch of the effect that followed faults: some frame accepted
  // after it completed, and before the next switch was asked for (or the
  // closing frames were sent), must be rendered. Timestamps, exclusive and
  // inclusive.
  struct Resumption {
    int64_t after = 0;
    int64_t until = 0;
  };
  const std::vector<Resumption>& resumptions() const { return resumptions_; }
  // Faults that no switch of the effect with frames after it followed.
  int unchecked_faults() const { return unresumed_faults_; }
  // After the first pass over all the effects.
  const Sample& warm() const { return warm_; }

 private:
  // Set-effect thread.
  void SwitchEffects();
  // Sends `config` and waits for its completion.
  bool SetEffect(const quelvin::EffectsConfig& config);
  bool InjectBackgroundFault(bool undecodable);
  // Ends the frames that may show the last switch after faults resumed.
  void CloseResumption();
  void Fail(const std::string& message) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_.empty()) failure_ = message;
  }
  // Frame thread.
  void SendFrame(GLuint texture, bool repeat_timestamp);

  const Options options_;
  void* const pipeline_;
  // Set-effect thread.
  quelvin::testing::ImageDirectory* const images_;

  std::mutex mu_;
  std::condition_variable progress_;
  int64_t frames_done_ = 0;  // guarded by mu_
  bool finished_ = false;    // guarded by mu_
  int pending_faults_ = 0;   // background faults due; guarded by mu_
  // Faults since the last switch of the effect that frames followed;
  // guarded by mu_.
  int unresumed_faults_ = 0;
  std::string failure_;      // guarded by mu_

  // Frame thread.
  int64_t sent_ = 0;
  int64_t refused_ = 0;
  int repeated_timestamps_ = 0;
  std::vector<int64_t> accepted_timestamps_;
  std::atomic<int64_t> last_accepted_{0};
  Sample warm_;
  // Set-effect thread; read after it is joined.
  int missing_backgrounds_ = 0;
  int undecodable_backgrounds_ = 0;
  int64_t set_effects_ = 0;
  std::vector<Resumption> resumptions_;
  // The last entry of resumptions_ still waits for its `until`.
  bool resumption_open_ = false;
};

bool Soak::SetEffect(const quelvin::EffectsConfig& config) {
  Outcomes& o = Get();
  size_t index;
  {
    std::lock_guard<std::mutex> lock(o.mu);
    index = o.completions.size();
  }
  ++set_effects_;
  quelvin_ml_effects_SetEffect(pipeline_, &config, OnCompletion);
  std::unique_lock<std::mutex> lock(o.mu);
  if (!o.changed.wait_for(lock, kCompletionTimeout,
                          [&] { return o.completions.size() > index; })) {
    Fail("a set-effect request never completed");
    return false;
  }
  return o.completions[index];
}

bool Soak::InjectBackgroundFault(bool undecodable) {
  quelvin::EffectsConfig config = quelvin::DefaultEffectsConfig();
  config.replace_enabled = true;
  std::string path;
  // Without a writable image directory, every background fault is a
  // missing file.
  if (undecodable) {
    path = images_->Write("undecodable.png", "\x89PNG\r\n\x1a\nnot really");
  }
  if (!path.empty()) {
    ++undecodable_backgrounds_;
  } else {
    path = std::string(quelvin::testing::kHostImageDirectory) +
           "/effects_soak_missing_" + std::to_string(getpid()) + ".png";
    ++missing_backgrounds_;
  }
  std::snprintf(config.background_image_asset,
                sizeof(config.background_image_asset), "%s", path.c_str());
  if (SetEffect(config)) {
    Fail("a set-effect request with a bad background (" + path +
         ") succeeded");
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  ++unresumed_faults_;
  return true;
}

void Soak::CloseResumption() {
  if (!resumption_open_) return;
  resumption_open_ = false;
  const int64_t until = last_accepted_.load();
  if (until != resumptions_.back().after) {
    resumptions_.back().until = until;
    return;
  }
  // No frame was accepted before the next switch (it came at once): there
  // was nothing to render, so the next switch's frames are checked instead.
  resumptions_.pop_back();
  std::lock_guard<std::mutex> lock(mu_);
  ++unresumed_faults_;
}

void Soak::SwitchEffects() {
  int64_t next_switch = options_.switch_every;
  size_t effect = 0;
  while (true) {
    int faults = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      progress_.wait(lock, [&] {
        return finished_ || pending_faults_ > 0 ||
               frames_done_ >= next_switch;
      });
      if (finished_) return;
      faults = std::exchange(pending_faults_, 0);
    }
    for (int i = 0; i < faults; ++i) {
      // Missing and undecodable in turn.
      if (!InjectBackgroundFault(
              (missing_backgrounds_ + undecodable_backgrounds_) % 2 == 1)) {
        return;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (frames_done_ < next_switch) continue;
    }
    next_switch += options_.switch_every;
    effect = (effect + 1) % std::size(kEffects);
    quelvin::EffectsConfig config = quelvin::DefaultEffectsConfig();
    config.blur_enabled = kEffects[effect].blur;
    config.replace_enabled = kEffects[effect].replace;
    config.relight_enabled = kEffects[effect].relight;
    CloseResumption();
    if (!SetEffect(config)) {
      Fail(std::string("switching to ") + kEffects[effect].name + " failed");
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (std::exchange(unresumed_faults_, 0) > 0) {
      resumptions_.push_back({last_accepted_.load(), 0});
      resumption_open_ = true;
    }
  }
}

void Soak::SendFrame(GLuint texture, bool repeat_timestamp) {
  const int64_t last = last_accepted_.load();
  const int64_t timestamp = repeat_timestamp && last > 0 ? last : last + 33333;
  repeated_timestamps_ += timestamp == last;
  ++sent_;
  if (quelvin_ml_effects_ProcessFrame(pipeline_, timestamp, texture,
                                      options_.width, options_.height)) {
    accepted_timestamps_.push_back(timestamp);
    last_accepted_.store(timestamp);
  } else {
    ++refused_;
  }
}

bool Soak::Run(const std::vector<GLuint>& textures) {
  std::thread switcher([this] { SwitchEffects(); });
  const Clock::time_point start = Clock::now();
  // One pass over the effects warms every road up.
  const int64_t warm_at = std::min<int64_t>(
      options_.frames,
      options_.switch_every * static_cast<int64_t>(std::size(kEffects)));
  for (int64_t i = 0; i < options_.frames; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!failure_.empty()) break;
    }
    // Waited pairs never exceed the limit: a throttled frame means an
    // earlier one is still counted in flight after the wait, and the
    // pipeline may never render again.
    if (options_.fps == 0 && ThrottledLines() > 0) {
      Fail("a frame was throttled although every earlier pair was waited "
           "for: frames stayed in flight after the wait");
      break;
    }
    if (options_.fps > 0) {
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(i * 1000000 / options_.fps));
    }
    const bool fault_due =
        options_.fault_every > 0 && i > 0 && i % options_.fault_every == 0;
    // A repeated timestamp, a missing background, an undecodable one.
    const int fault = fault_due ? static_cast<int>(
                                      (i / options_.fault_every - 1) % 3)
                                : -1;
    SendFrame(textures[i % textures.size()], fault == 0);
    if (options_.fps == 0 && (i + 1) % kFramesPerWait == 0) {
      quelvin_ml_effects_Wait(pipeline_);
    }
    if (i + 1 == warm_at) {
      quelvin_ml_effects_Wait(pipeline_);
      warm_ = TakeSample(i + 1);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      frames_done_ = i + 1;
      if (fault > 0) ++pending_faults_;
      if (fault == 0) ++unresumed_faults_;
    }
    progress_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
  }
  progress_.notify_all();
  switcher.join();
  CloseResumption();
  // Closing frames, each into an idle graph: every earlier request then has
  // a frame after it that the graph had the time to render.
  for (int i = 0; i < kClosingFrames; ++i) {
    quelvin_ml_effects_Wait(pipeline_);
    SendFrame(textures[i % textures.size()], false);
  }
  quelvin_ml_effects_Wait(pipeline_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!failure_.empty()) {
    std::fprintf(stderr, "%s: %s\n", kProgram, failure_.c_str());
    return false;
  }
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options, int& exit_code) {
  static const option kOptions[] = {
      {"frames", required_argument, nullptr, 'n'},
      {"size", required_argument, nullptr, 's'},
      {"switch-every", required_argument, nullptr, 'k'},
      {"fault-every", required_argument, nullptr, 'm'},
      {"fps", required_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  const auto number = [](const char* text, int64_t& value, int64_t min) {
    char* end = nullptr;
    value = std::strtoll(text, &end, 10);
    return end != text && *end == '\0' && value >= min;
  };
  for (int c; (c = getopt_long(argc, argv, "n:s:k:m:f:h", kOptions,
                               nullptr)) != -1;) {
    bool ok = true;
    switch (c) {
      case 'n':
        ok = number(optarg, options.frames, 1);
        break;
      case 's':
        ok = std::sscanf(optarg, "%dx%d", &options.width, &options.height) ==
                 2 &&
             options.width > 0 && options.height > 0;
        break;
      case 'k':
        ok = number(optarg, options.switch_every, 1);
        break;
      case 'm':
        ok = number(optarg, options.fault_every, 0);
        break;
      case 'f':
        ok = number(optarg, options.fps, 0);
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        exit_code = 0;
        return false;
      default:
        ok = false;
    }
    if (!ok) {
      if (c != '?') {
        std::fprintf(stderr, "%s: bad value '%s'\n", kProgram, optarg);
      }
      std::fputs(kUsage, stderr);
      exit_code = 2;
      return false;
    }
  }
  if (optind != argc) {
    std::fputs(kUsage, stderr);
    exit_code = 2;
    return false;
  }
  return true;
}

// Every frame sent is rendered once, refused, or reported failed; and
// rendering went on after every fault. False after a line on stderr.
bool Accounted(const Soak& soak, const Outcomes& o) {
  const std::vector<int64_t>& accepted = soak.accepted_timestamps();
  for (int64_t timestamp : o.rendered) {
    if (!std::binary_search(accepted.begin(), accepted.end(), timestamp)) {
      std::fprintf(stderr, "%s: a frame at %lld was rendered but never sent\n",
                   kProgram, static_cast<long long>(timestamp));
      return false;
    }
  }
  if (o.rendered_twice > 0) {
    std::fprintf(stderr, "%s: %lld frames rendered twice\n", kProgram,
                 static_cast<long long>(o.rendered_twice));
    return false;
  }
  const int64_t failed =
      soak.accepted() - static_cast<int64_t>(o.rendered.size());
  if (failed != o.reported_failed) {
    std::fprintf(stderr,
                 "%s: %lld frames unaccounted for: accepted but neither "
                 "rendered nor reported failed\n",
                 kProgram, static_cast<long long>(failed - o.reported_failed));
    return false;
  }
  if (soak.refused() != soak.repeated_timestamps()) {
    std::fprintf(stderr,
                 "%s: %lld frames refused, but %d repeated timestamps sent\n",
                 kProgram, static_cast<long long>(soak.refused()),
                 soak.repeated_timestamps());
    return false;
  }
  for (const Soak::Resumption& r : soak.resumptions()) {
    const auto first = o.rendered.upper_bound(r.after);
    if (first == o.rendered.end() || *first > r.until) {
      std::fprintf(stderr,
                   "%s: rendering did not resume after the set-effect request "
                   "that followed a fault: no frame after %lld up to %lld was "
                   "rendered\n",
                   kProgram, static_cast<long long>(r.after),
                   static_cast<long long>(r.until));
      return false;
    }
  }
  return true;
}

std::string Describe(const Sample& sample) {
  const Memory& m = sample.memory;
  char text[256];
  std::snprintf(text, sizeof(text),
                "%.1f MiB (%.1f anonymous, malloc %.1f in use and %.1f free; "
                "%.1f of files, %.1f shared), %d GL textures (highest name "
                "%u)",
                m.resident_mib, m.anonymous_mib, m.malloc_used_mib,
                m.malloc_free_mib, m.files_mib, m.shared_mib,
                sample.textures.live, sample.textures.highest);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int exit_code = 0;
  if (!ParseOptions(argc, argv, options, exit_code)) return exit_code;

  quelvin::testing::EglHost host;
  if (!host.ok() || !host.MakeCurrent()) {
    std::fprintf(stderr, "%s: no OpenGL ES 3 context on this machine\n",
                 kProgram);
    return 1;
  }
  std::vector<GLuint> textures;
  for (int phase = 0; phase < 3; ++phase) {
    textures.push_back(quelvin::testing::MakeTexture(
        Pattern(options.width, options.height, phase)));
    if (textures.back() == 0) {
      std::fprintf(stderr, "%s: cannot make the frame textures\n", kProgram);
      return 1;
    }
  }
  // Removed with what it made when main returns.
  quelvin::testing::ImageDirectory images(quelvin::testing::kHostImageDirectory,
                                          "effects_soak");
  if (images.path().empty()) {
    std::fprintf(stderr,
                 "%s: cannot write under %s; undecodable backgrounds are "
                 "injected as missing ones\n",
                 kProgram, quelvin::testing::kHostImageDirectory);
  }

  void* pipeline = quelvin_ml_effects_CreateEffectsPipeline(host.context(), "");
  if (pipeline == nullptr) {
    std::fprintf(stderr, "%s: the effects pipeline could not be created\n",
                 kProgram);
    return 1;
  }
  quelvin_ml_effects_SetLogObserver(pipeline, OnLog);
  quelvin_ml_effects_SetRenderedImageObserver(pipeline, &host, OnFrame);
  const Clock::time_point start = Clock::now();
  bool ok;
  {
    // The pipeline takes frames once its first effect has loaded.
    quelvin::EffectsConfig config = quelvin::DefaultEffectsConfig();
    config.blur_enabled = true;
    Outcomes& o = Get();
    quelvin_ml_effects_SetEffect(pipeline, &config, OnCompletion);
    std::unique_lock<std::mutex> lock(o.mu);
    ok = o.changed.wait_for(lock, kCompletionTimeout,
                            [&] { return !o.completions.empty(); }) &&
         o.completions[0];
  }
  if (!ok) {
    std::fprintf(stderr, "%s: the first effect did not load\n", kProgram);
    quelvin_ml_effects_DeleteEffectsPipeline(pipeline);
    return 1;
  }
  const Sample loaded = TakeSample(0);

  Soak soak(options, pipeline, &images);
  ok = soak.Run(textures);

  const Sample end = TakeSample(soak.sent());
  // Deleting reports the frame failures not yet reported.
  quelvin_ml_effects_DeleteEffectsPipeline(pipeline);
  const Sample deleted = TakeSample(soak.sent());
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());

  Outcomes& o = Get();
  std::lock_guard<std::mutex> lock(o.mu);
  const int64_t rendered = static_cast<int64_t>(o.rendered.size());
  std::printf(
      "%s: %dx%d, %lld frames (%s) and %d closing ones, the effect switched "
      "every %lld frames, a fault every %lld frames\n",
      kProgram, options.width, options.height,
      static_cast<long long>(options.frames),
      options.fps > 0 ? (std::to_string(options.fps) + " a second").c_str()
                      : "two at a time, waited for",
      kClosingFrames, static_cast<long long>(options.switch_every),
      static_cast<long long>(options.fault_every));
  std::printf(
      "faults injected: %d repeated timestamps, %d missing backgrounds, %d "
      "undecodable backgrounds\n",
      soak.repeated_timestamps(), soak.missing_backgrounds(),
      soak.undecodable_backgrounds());
  std::printf(
      "frames: %lld sent, %lld rendered, %lld refused, %lld failed (%lld "
      "reported failed by the library)\n",
      static_cast<long long>(soak.sent()), static_cast<long long>(rendered),
      static_cast<long long>(soak.refused()),
      static_cast<long long>(soak.accepted() - rendered),
      static_cast<long long>(o.reported_failed));
  std::printf("set-effect requests: %lld, error lines: %lld\n",
              static_cast<long long>(soak.set_effects() + 1),
              static_cast<long long>(o.error_lines));
  for (const auto& [text, counts] : o.errors) {
    std::printf("  %lld x (%lld frames failed): %s\n",
                static_cast<long long>(counts.first),
                static_cast<long long>(counts.second), text.c_str());
  }
  std::printf(
      "switches that followed faults: %zu (a frame rendered before the next "
      "switch is checked), faults after the last switch: %d\n",
      soak.resumptions().size(), soak.unchecked_faults());
  std::printf("after loading: %s\n", Describe(loaded).c_str());
  std::printf("after frame %lld (one pass over the effects): %s\n",
              static_cast<long long>(soak.warm().frame),
              Describe(soak.warm()).c_str());
  std::printf("at the end: %s", Describe(end).c_str());
  // No pass over the effects when the run stopped early.
  if (soak.warm().memory.resident_mib > 0) {
    std::printf("; %+.1f %% resident since the first pass",
                100.0 * (end.memory.resident_mib /
                             soak.warm().memory.resident_mib -
                         1.0));
  }
  std::printf("\n");
  std::printf("after deletion: %s\n", Describe(deleted).c_str());
  std::printf("elapsed: %.1f s\n", seconds);
  return ok && Accounted(soak, o) ? 0 : 1;
}
