// A host process that cannot start another thread: creating a pipeline
// fails with an error line and null, and the process goes on. A program of
// its own, as it drops to an unprivileged user (a thread limit binds no
// root process) and lowers its thread limit.

#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "effects_pipeline/effects_pipeline_c.h"
#include "effects_pipeline/testing/effects_host.h"
#include "effects_pipeline/testing/host_recorder.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::quelvin::testing::Recorder;
using ::testing::Contains;
using ::testing::HasSubstr;

TEST(EffectsPipelineThreadLimitTest, CreateFailsWithoutEndingTheProcess) {
  quelvin::testing::EglHost host;
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(host.MakeCurrent());
  // A working pipeline first: the log observer and the library's own
  // process-wide threads are in place before the limit.
  void* first = quelvin_ml_effects_CreateEffectsPipeline(host.context(), "");
  ASSERT_NE(first, nullptr);
  quelvin_ml_effects_SetLogObserver(first, quelvin::testing::RecordLog);

  if (geteuid() == 0) {
    ASSERT_EQ(setgid(65534), 0);
    ASSERT_EQ(setuid(65534), 0);
  }
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 1;  // this process alone is over it
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &low), 0);
  void* pipeline = quelvin_ml_effects_CreateEffectsPipeline(host.context(), "");
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &saved), 0);

  EXPECT_EQ(pipeline, nullptr);
  quelvin_ml_effects_DeleteEffectsPipeline(pipeline);
  EXPECT_THAT(Recorder::Get().Lines(QUELVIN_ML_EFFECTS_LOG_ERROR),
              Contains(HasSubstr("Cannot start the worker of queue "
                                 "ombrix_processor_load_session_queue")));
  EXPECT_THAT(Recorder::Get().Lines(QUELVIN_ML_EFFECTS_LOG_INFO),
              Contains("FAILED TO INITIALIZE"));
  // Threads start again once the limit is lifted.
  std::thread([] {}).join();
  quelvin_ml_effects_DeleteEffectsPipeline(first);
}

}  // namespace
