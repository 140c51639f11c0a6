// Renders the camera effects on image files through the library's effects C
// interface only, as a camera host does: its own EGL context, one GL texture
// per frame, and each rendered texture read back inside the observer.
// A benchmark mode times 1280x720 frames with two in flight, on each
// segmentation road, how long the pipeline's creation took, and each
// effect's first frame.

#include <GLES3/gl3.h>
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

#include "effects_pipeline/effects_pipeline_c.h"
#include "effects_pipeline/testing/default_config.h"
#include "effects_pipeline/testing/effects_host.h"
#include "tools/log_filter/library_log_filter.h"

namespace {

using Clock = std::chrono::steady_clock;
using quelvin::testing::RgbaImage;

constexpr char kUsage[] =
    "Usage: effects_demo [options] IMAGE...\n"
    "Renders background blur, background replacement and relighting on\n"
    "image files through the library's effects C interface and writes each\n"
    "rendered frame as OUT/<image>_<effect>.png.\n"
    "  -e, --effect EFFECT  blur, replace, relight or all (all three at "
    "once);\n"
    "                       default: each of the four in turn\n"
    "  -o, --out DIR        where the PNGs go (default: .)\n"
    "  -p, --profile DIR    caching directory; turns profiling on, leaving\n"
    "                       profile files and a track-event trace in DIR\n"
    "  -s, --segmentation-api API\n"
    "                       vulkan (default: the GPU engine on Vulkan),\n"
    "                       opengl or opencl (the GL road)\n"
    "  -g, --gpu-api API    vulkan, opengl or opencl for segmentation and\n"
    "                       relighting both (default: the configuration's);\n"
    "                       with -s, both must name the same API\n"
    "  -b, --benchmark      instead, time 1280x720 frames of the first IMAGE,\n"
    "                       two in flight, after warm-up, for no effect,\n"
    "                       each effect and all three (or the effect -e\n"
    "                       names), on the vulkan and opengl segmentation\n"
    "                       roads unless -s or -g names one; prints the\n"
    "                       pipeline's creation time first, and the first\n"
    "                       frame's time after each effect was set\n"
    "  -n, --frames N       frames timed per effect and road (default 200)\n"
    "  -v, --verbose        show the library's info log lines too (its\n"
    "                       warnings and errors are always shown)\n"
    "  -h, --help           show this help\n";

constexpr const char* kProgram = "effects_demo";
// Our own messages: standard error as it was given to us.
std::FILE* messages = stderr;
constexpr int kBenchmarkWidth = 1280;
constexpr int kBenchmarkHeight = 720;
constexpr int kWarmUpFrames = 10;
constexpr int kDefaultMeasuredFrames = 200;
constexpr int kFramesInFlight = 2;
// A frame whose rendered image has not arrived by then counts as lost.
constexpr auto kFrameTimeout = std::chrono::seconds(120);

struct Effect {
  const char* name;
  bool blur;
  bool replace;
  bool relight;
};

// A GPU API of the configuration. As the segmentation's, it names the road:
// the engine's for vulkan, the GL road otherwise.
struct Road {
  const char* name;
  quelvin::GpuApi api;
};
constexpr Road kRoads[] = {{"vulkan", quelvin::kVulkan},
                           {"opengl", quelvin::kOpenGL},
                           {"opencl", quelvin::kOpenCL}};
// The roads the benchmark times when no API is named.
constexpr int kBenchmarkRoads = 2;

// What the command line asks of every configuration.
struct Settings {
  bool profiling = false;
  // --gpu-api: relighting's API too; unset keeps the configuration's.
  std::optional<quelvin::GpuApi> relighting_api;
};

constexpr Effect kNone = {"none", false, false, false};
constexpr Effect kEffects[] = {{"blur", true, false, false},
                               {"replace", false, true, false},
                               {"relight", false, false, true},
                               {"all", true, true, true}};

// What the observer hands back to the host's thread. The observer runs on a
// graph thread; everything here is guarded by `mu`.
struct Host {
  std::mutex mu;
  std::condition_variable changed;
  // Demo: the rendered images by timestamp.
  bool read_back = true;
  std::map<int64_t, RgbaImage> rendered;
  // Benchmark: when each frame was sent, and its latency once rendered.
  std::map<int64_t, Clock::time_point> sent;
  std::vector<double> latencies_ms;
  Clock::time_point last_rendered;
  int in_flight = 0;
};

void OnRendered(void* context, int64_t timestamp_us, uint32_t texture,
                uint32_t width, uint32_t height) {
  Host* host = static_cast<Host*>(context);
  RgbaImage image;
  bool read_back;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    read_back = host->read_back;
  }
  // The texture is valid only during this call, with the pipeline's context
  // current: read it now. The benchmark waits for the GPU instead, as a host
  // that uses the frame would.
  if (read_back) {
    image = quelvin::testing::ReadTexture(texture, static_cast<int>(width),
                                          static_cast<int>(height));
  } else {
    glFinish();
  }
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(host->mu);
  if (read_back) {
    host->rendered[timestamp_us] = std::move(image);
  } else {
    auto it = host->sent.find(timestamp_us);
    if (it != host->sent.end()) {
      host->latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(now - it->second).count());
      host->sent.erase(it);
    }
    host->last_rendered = now;
  }
  --host->in_flight;
  host->changed.notify_all();
}

// The set-effect completion has no context argument: one request at a time
// is outstanding, and its outcome lands here.
struct Completion {
  std::mutex mu;
  std::condition_variable done;
  bool called = false;
  bool success = false;
} completion;

void OnEffectSet(bool success) {
  std::lock_guard<std::mutex> lock(completion.mu);
  completion.called = true;
  completion.success = success;
  completion.done.notify_all();
}

// The configuration a pipeline starts with, with `effect` on `road`.
quelvin_ml_effects_EffectsConfig MakeConfig(const Effect& effect,
                                            const Road& road,
                                            const Settings& settings) {
  quelvin_ml_effects_EffectsConfig config = quelvin::DefaultEffectsConfig();
  config.segmentation_gpu_api = road.api;
  if (settings.relighting_api.has_value()) {
    config.relighting_gpu_api = *settings.relighting_api;
  }
  config.blur_enabled = effect.blur;
  config.replace_enabled = effect.replace;
  config.relight_enabled = effect.relight;
  config.enable_profiling = settings.profiling;
  return config;
}

// Selects `effect` on `road` and waits for the outcome.
bool SetEffect(void* pipeline, const Effect& effect, const Road& road,
               const Settings& settings) {
  {
    std::lock_guard<std::mutex> lock(completion.mu);
    completion.called = false;
  }
  const quelvin_ml_effects_EffectsConfig config =
      MakeConfig(effect, road, settings);
  quelvin_ml_effects_SetEffect(pipeline, &config, OnEffectSet);
  std::unique_lock<std::mutex> lock(completion.mu);
  completion.done.wait(lock, [] { return completion.called; });
  if (!completion.success) {
    std::fprintf(messages, "%s: the %s effect did not load\n", kProgram,
                 effect.name);
  }
  return completion.success;
}

RgbaImage ToRgba(const cv::Mat& bgr) {
  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  RgbaImage image;
  image.width = rgba.cols;
  image.height = rgba.rows;
  image.pixels.assign(rgba.data, rgba.data + rgba.total() * 4);
  return image;
}

bool WritePng(const RgbaImage& image, const std::string& path) {
  cv::Mat rgba(image.height, image.width, CV_8UC4,
               const_cast<uint8_t*>(image.pixels.data()));
  cv::Mat bgr;
  cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
  try {
    return cv::imwrite(path, bgr);
  } catch (const cv::Exception&) {
    return false;
  }
}

// Frames are 1/30 s apart on one timeline for the whole run.
int64_t NextTimestamp() {
  static int64_t timestamp_us = 0;
  return timestamp_us += 33333;
}

// Renders `effect` on every image; writes OUT/<stem>_<effect>.png. False
// when something failed (said on stderr).
bool RenderImages(void* pipeline, Host& host, const Effect& effect,
                  const Road& road, const Settings& settings,
                  const std::vector<std::string>& paths,
                  const std::vector<RgbaImage>& images,
                  const std::filesystem::path& out_dir) {
  if (!SetEffect(pipeline, effect, road, settings)) return false;
  bool ok = true;
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string out =
        (out_dir / (std::filesystem::path(paths[i]).stem().string() + "_" +
                    effect.name + ".png"))
            .string();
    const GLuint texture = quelvin::testing::MakeTexture(images[i]);
    const int64_t timestamp = NextTimestamp();
    {
      std::lock_guard<std::mutex> lock(host.mu);
      ++host.in_flight;
    }
    if (texture == 0 ||
        !quelvin_ml_effects_ProcessFrame(pipeline, timestamp, texture,
                                         images[i].width, images[i].height)) {
      std::fprintf(messages, "%s: %s: the frame was refused\n", kProgram,
                   paths[i].c_str());
      std::lock_guard<std::mutex> lock(host.mu);
      --host.in_flight;
      ok = false;
    } else {
      quelvin_ml_effects_Wait(pipeline);
    }
    // The texture stays unchanged until its frame was rendered or Wait
    // returned.
    glDeleteTextures(1, &texture);
    RgbaImage rendered;
    {
      std::lock_guard<std::mutex> lock(host.mu);
      auto it = host.rendered.find(timestamp);
      if (it != host.rendered.end()) {
        rendered = std::move(it->second);
        host.rendered.erase(it);
      }
    }
    if (rendered.width == 0) {
      if (texture != 0) {
        std::fprintf(messages, "%s: %s: no rendered frame for %s\n", kProgram,
                     paths[i].c_str(), effect.name);
      }
      ok = false;
      continue;
    }
    if (!WritePng(rendered, out)) {
      std::fprintf(messages, "%s: cannot write %s\n", kProgram, out.c_str());
      ok = false;
      continue;
    }
    std::printf("%s\n", out.c_str());
  }
  return ok;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(fraction * (values.size() - 1) + 0.5);
  return values[at];
}

// Sends `count` frames, at most kFramesInFlight at a time, alternating
// between the two textures; waits for the last. False when a frame was
// refused or never came back.
bool SendFrames(void* pipeline, Host& host, const GLuint (&textures)[2],
                int count) {
  for (int i = 0; i < count; ++i) {
    std::unique_lock<std::mutex> lock(host.mu);
    if (!host.changed.wait_for(lock, kFrameTimeout, [&] {
          return host.in_flight < kFramesInFlight;
        })) {
      return false;
    }
    const int64_t timestamp = NextTimestamp();
    ++host.in_flight;
    host.sent[timestamp] = Clock::now();
    lock.unlock();
    // Texture i % 2 was last used by frame i - 2, which has been rendered.
    if (!quelvin_ml_effects_ProcessFrame(pipeline, timestamp, textures[i % 2],
                                         kBenchmarkWidth, kBenchmarkHeight)) {
      return false;
    }
  }
  std::unique_lock<std::mutex> lock(host.mu);
  return host.changed.wait_for(lock, kFrameTimeout,
                               [&] { return host.in_flight == 0; });
}

bool Benchmark(void* pipeline, Host& host, const RgbaImage& image,
               const std::vector<Effect>& effects,
               const std::vector<Road>& roads, const Settings& settings,
               int measured_frames) {
  const RgbaImage frame =
      quelvin::testing::PlaceInFrame(image, kBenchmarkWidth, kBenchmarkHeight);
  const GLuint textures[2] = {quelvin::testing::MakeTexture(frame),
                              quelvin::testing::MakeTexture(frame)};
  if (textures[0] == 0 || textures[1] == 0) {
    std::fprintf(messages, "%s: cannot make the frame textures\n", kProgram);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(host.mu);
    host.read_back = false;
  }
  std::printf("%dx%d frames, %d in flight, %d after %d warm-up frames\n",
              kBenchmarkWidth, kBenchmarkHeight, kFramesInFlight,
              measured_frames, kWarmUpFrames);
  std::printf("%-8s %-7s %12s %12s %12s %8s\n", "effect", "road",
              "first ms", "median ms", "p90 ms", "fps");
  bool ok = true;
  for (const Effect& effect : effects) {
    for (const Road& road : roads) {
      {
        std::lock_guard<std::mutex> lock(host.mu);
        host.latencies_ms.clear();
      }
      // Where setting the effect builds a new graph (the first effect, or
      // another road), its first frame builds what the calculators build
      // lazily, and the driver compiles their kernels unless its shader
      // cache holds them.
      if (!SetEffect(pipeline, effect, road, settings) ||
          !SendFrames(pipeline, host, textures, kWarmUpFrames)) {
        ok = false;
        break;
      }
      Clock::time_point start;
      double first_ms;
      {
        std::lock_guard<std::mutex> lock(host.mu);
        // Frames come back in timestamp order.
        first_ms = host.latencies_ms.front();
        host.latencies_ms.clear();
        start = Clock::now();
      }
      if (!SendFrames(pipeline, host, textures, measured_frames)) {
        std::fprintf(messages, "%s: %s on %s: a frame was refused or lost\n",
                     kProgram, effect.name, road.name);
        ok = false;
        break;
      }
      std::lock_guard<std::mutex> lock(host.mu);
      const double seconds =
          std::chrono::duration<double>(host.last_rendered - start).count();
      std::printf("%-8s %-7s %12.1f %12.1f %12.1f %8.1f\n", effect.name,
                  road.name, first_ms, Percentile(host.latencies_ms, 0.5),
                  Percentile(host.latencies_ms, 0.9),
                  host.latencies_ms.size() / seconds);
      std::fflush(stdout);
    }
    if (!ok) break;
  }
  glDeleteTextures(2, textures);
  return ok;
}

// The API `name` names, or null.
const Road* FindApi(const char* name) {
  auto it = std::find_if(
      std::begin(kRoads), std::end(kRoads),
      [name](const Road& r) { return std::strcmp(r.name, name) == 0; });
  return it == std::end(kRoads) ? nullptr : &*it;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"effect", required_argument, nullptr, 'e'},
      {"out", required_argument, nullptr, 'o'},
      {"profile", required_argument, nullptr, 'p'},
      {"segmentation-api", required_argument, nullptr, 's'},
      {"gpu-api", required_argument, nullptr, 'g'},
      {"benchmark", no_argument, nullptr, 'b'},
      {"frames", required_argument, nullptr, 'n'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  std::optional<Effect> named_effect;
  std::filesystem::path out_dir = ".";
  std::string profile_dir;
  const Road* segmentation_api = nullptr;
  const Road* gpu_api = nullptr;
  bool benchmark = false;
  bool verbose = false;
  int measured_frames = kDefaultMeasuredFrames;
  for (int c; (c = getopt_long(argc, argv, "e:o:p:s:g:bn:vh", kOptions,
                               nullptr)) != -1;) {
    switch (c) {
      case 'e': {
        auto it = std::find_if(
            std::begin(kEffects), std::end(kEffects),
            [](const Effect& e) { return std::strcmp(e.name, optarg) == 0; });
        if (it == std::end(kEffects)) {
          std::fprintf(messages, "%s: unknown effect '%s'\n%s", kProgram,
                       optarg, kUsage);
          return 2;
        }
        named_effect = *it;
        break;
      }
      case 'o':
        out_dir = optarg;
        break;
      case 'p':
        profile_dir = optarg;
        break;
      case 's':
      case 'g': {
        const Road* api = FindApi(optarg);
        if (api == nullptr) {
          std::fprintf(messages, "%s: unknown %s API '%s'\n%s", kProgram,
                       c == 's' ? "segmentation" : "GPU", optarg, kUsage);
          return 2;
        }
        (c == 's' ? segmentation_api : gpu_api) = api;
        break;
      }
      case 'b':
        benchmark = true;
        break;
      case 'n': {
        char* end = nullptr;
        errno = 0;
        const long frames = std::strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || errno != 0 || frames < 1 ||
            frames > 1000000) {
          std::fprintf(messages,
                       "%s: --frames wants a count from 1 to 1000000, not "
                       "'%s'\n%s",
                       kProgram, optarg, kUsage);
          return 2;
        }
        measured_frames = static_cast<int>(frames);
        break;
      }
      case 'v':
        verbose = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      default:
        std::fputs(kUsage, messages);
        return 2;
    }
  }
  if (optind == argc) {
    std::fputs(kUsage, messages);
    return 2;
  }
  // -g sets both APIs and -s the segmentation's alone: together they must
  // agree, or the command would say two things of one setting.
  if (segmentation_api != nullptr && gpu_api != nullptr &&
      segmentation_api != gpu_api) {
    std::fprintf(messages,
                 "%s: --segmentation-api %s contradicts --gpu-api %s, which "
                 "sets the segmentation API too\n%s",
                 kProgram, segmentation_api->name, gpu_api->name, kUsage);
    return 2;
  }
  if (segmentation_api == nullptr) segmentation_api = gpu_api;
  Settings settings;
  settings.profiling = !profile_dir.empty();
  if (gpu_api != nullptr) settings.relighting_api = gpu_api->api;
  std::vector<Road> roads(std::begin(kRoads),
                          std::begin(kRoads) + kBenchmarkRoads);
  if (segmentation_api != nullptr) roads = {*segmentation_api};

  // A normal run shows the library's warnings and errors only, until main
  // returns: everything declared below is gone by then.
  struct LogFilter {
    explicit LogFilter(bool on) {
      if (on) messages = StartLibraryLogFilter();
    }
    ~LogFilter() {
      StopLibraryLogFilter();
      messages = stderr;
    }
  } log_filter(!verbose);

  int status = 0;
  std::vector<std::string> paths;
  std::vector<RgbaImage> images;
  for (int i = optind; i < argc; ++i) {
    cv::Mat bgr;
    try {
      bgr = cv::imread(argv[i], cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
    }
    if (bgr.empty()) {
      std::fprintf(messages, "%s: %s: not a readable image\n", kProgram,
                   argv[i]);
      status = 1;
      continue;
    }
    paths.push_back(argv[i]);
    images.push_back(ToRgba(bgr));
  }
  if (images.empty()) return 1;
  std::error_code error;
  for (const std::string& dir : {out_dir.string(), profile_dir}) {
    if (!dir.empty() && !std::filesystem::is_directory(dir) &&
        !std::filesystem::create_directories(dir, error)) {
      std::fprintf(messages, "%s: cannot make %s: %s\n", kProgram, dir.c_str(),
                   error.message().c_str());
      return 1;
    }
  }

  quelvin::testing::EglHost egl;
  if (!egl.ok() || !egl.MakeCurrent()) {
    std::fprintf(messages, "%s: no OpenGL ES 3 context on this machine\n",
                 kProgram);
    return 1;
  }
  const Clock::time_point creation_start = Clock::now();
  void* pipeline = quelvin_ml_effects_CreateEffectsPipeline(
      egl.context(), profile_dir.c_str());
  const double creation_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - creation_start)
          .count();
  if (pipeline == nullptr) {
    std::fprintf(messages, "%s: the effects pipeline could not be created\n",
                 kProgram);
    return 1;
  }
  Host host;
  quelvin_ml_effects_SetRenderedImageObserver(pipeline, &host, OnRendered);

  if (benchmark) {
    // Creation includes building the Vulkan context and its probes.
    std::printf("pipeline created in %.1f ms\n", creation_ms);
    std::vector<Effect> effects = {kNone};
    effects.insert(effects.end(), std::begin(kEffects), std::end(kEffects));
    if (named_effect.has_value()) effects = {*named_effect};
    if (!Benchmark(pipeline, host, images[0], effects, roads, settings,
                   measured_frames)) {
      status = 1;
    }
  } else {
    std::vector<Effect> effects(std::begin(kEffects), std::end(kEffects));
    if (named_effect.has_value()) effects = {*named_effect};
    // Images render on the named road, else on the default one (first).
    const Road& road = roads[0];
    for (const Effect& effect : effects) {
      if (!RenderImages(pipeline, host, effect, road, settings, paths, images,
                        out_dir)) {
        status = 1;
      }
    }
  }
  // Deleting closes the graph, which writes the profile files.
  quelvin_ml_effects_DeleteEffectsPipeline(pipeline);
  return status;
}
