#ifndef EFFECTS_PIPELINE_TESTING_HOST_RECORDER_H_
#define EFFECTS_PIPELINE_TESTING_HOST_RECORDER_H_

// What a host's callbacks of the effects C interface received: log lines,
// set-effect completions and rendered frames. The public header and the
// standard library only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "effects_pipeline/effects_pipeline_c.h"
#include "gtest/gtest.h"

namespace quelvin::testing {

inline constexpr auto kLongWait = std::chrono::minutes(5);

struct LogLine {
  int severity;
  std::string text;
  bool newline_after;  // the character at `length` was '\n'
};

// What the C callbacks report. Set-effect completions and log lines carry no
// context pointer, so they land in this one process-wide recorder.
class Recorder {
 public:
  static Recorder& Get() {
    static auto* recorder = new Recorder;
    return *recorder;
  }

  void Log(int severity, const char* message, size_t length) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(
        {severity, std::string(message, length), message[length] == '\n'});
  }
  void Completion(bool success) {
    std::lock_guard<std::mutex> lock(mu_);
    completions_.push_back(success);
    cv_.notify_all();
  }

  // The texts of the lines of `severity` logged so far.
  std::vector<std::string> Lines(int severity) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> texts;
    for (const LogLine& line : lines_) {
      if (line.severity == severity) texts.push_back(line.text);
    }
    return texts;
  }
  std::vector<LogLine> AllLines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int CountLines(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const LogLine& line : lines_) n += line.text == text;
    return n;
  }
  void ClearLines() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  size_t completions() {
    std::lock_guard<std::mutex> lock(mu_);
    return completions_.size();
  }
  // The `index`th completion, once it arrived.
  bool WaitCompletion(size_t index) {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kLongWait,
                             [&] { return completions_.size() > index; }))
        << "no completion " << index;
    return completions_.size() > index && completions_[index];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogLine> lines_;
  std::vector<bool> completions_;
};

inline void RecordLog(quelvin_ml_effects_LogSeverity severity,
                      const char* message, size_t length) {
  Recorder::Get().Log(severity, message, length);
}
inline void RecordCompletion(bool success) {
  Recorder::Get().Completion(success);
}

// Sets `config` on `pipeline` and waits for its completion; its outcome.
inline bool SetEffectAndWait(void* pipeline,
                             const quelvin_ml_effects_EffectsConfig& config) {
  const size_t index = Recorder::Get().completions();
  quelvin_ml_effects_SetEffect(pipeline, &config, RecordCompletion);
  return Recorder::Get().WaitCompletion(index);
}

// A rendered-image observer: the frames it received.
struct Observer {
  struct Frame {
    int64_t timestamp;
    uint32_t width;
    uint32_t height;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Frame> frames;

  static void OnFrame(void* context, int64_t timestamp, uint32_t texture,
                      uint32_t width, uint32_t height) {
    auto* self = static_cast<Observer*>(context);
    std::lock_guard<std::mutex> lock(self->mu);
    EXPECT_NE(texture, 0u);
    self->frames.push_back({timestamp, width, height});
    self->cv.notify_all();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return frames.size();
  }
  bool WaitFrames(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kLongWait, [&] { return frames.size() >= n; });
  }
};

}  // namespace quelvin::testing

#endif  // EFFECTS_PIPELINE_TESTING_HOST_RECORDER_H_
