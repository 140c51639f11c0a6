/*
 * Tests the per-thread request context and its trace part: lazy creation, nested WithContext
 * guards, contexts derived with ContextBuilder, reference counts of shared credentials and
 * tracers, swapping the current context, and the trace annotation flags. Tests that need a thread
 * with no context yet run on a new std::thread, because earlier tests may already have given the
 * main test thread one.
 */
#include "base/context.h"

#include <string>
#include <thread>
#include <vector>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/time/time.h"
#include "base/trace_context.h"
#include "gtest/gtest.h"

// Declared so the last test can set and read them; it also checks their defaults.
ABSL_DECLARE_FLAG(bool, rpc_add_ktrace_annotations);
ABSL_DECLARE_FLAG(bool, rpc_add_ktrace_clear_once);
ABSL_DECLARE_FLAG(bool, rpc_add_ktrace_set_once);

namespace base {
namespace {

// Both no-alloc queries report nothing before the first CurrentContext, and afterwards
// CurrentTraceContextNoAlloc returns the context that call created.
TEST(ContextTest, NewThreadStartsWithDefaultContextCreatedOnDemand) {
  std::thread([] {
    EXPECT_EQ(CurrentTraceContextNoAlloc(), nullptr);
    EXPECT_EQ(CurrentThreadStatus(), nullptr);
    Context* context = CurrentContext();
    EXPECT_EQ(context->rpc_id(), 0u);
    EXPECT_EQ(context->security(), nullptr);
    EXPECT_EQ(context->deadline(), absl::InfiniteFuture());
    EXPECT_EQ(CurrentTraceContextNoAlloc(), context);
  }).join();
}

TEST(ContextTest, WithContextInstallsDeadlineAndNestedGuardsRestore) {
  const absl::Time outer = absl::FromUnixSeconds(1000);
  const absl::Time inner = absl::FromUnixSeconds(2000);
  // Taken before any guard, so the last check shows the outer guard put back whatever the thread
  // already had.
  const absl::Time before = CurrentContext()->deadline();
  {
    // BuildValue copies the current context with only the deadline replaced; the guard installs it
    // and saves the previous one, which its destructor restores.
    WithContext outer_guard(
        ContextBuilder(CurrentContext()).set_deadline(outer).BuildValue());
    EXPECT_EQ(CurrentContext()->deadline(), outer);
    {
      WithContext inner_guard(
          ContextBuilder(CurrentContext()).set_deadline(inner).BuildValue());
      EXPECT_EQ(CurrentContext()->deadline(), inner);
    }
    EXPECT_EQ(CurrentContext()->deadline(), outer);
  }
  EXPECT_EQ(CurrentContext()->deadline(), before);
}

TEST(ContextTest, BuilderSharesSecurityAndReplacesDeadline) {
  // A new RefcountedSecurity starts at one reference and the Context constructor takes a second,
  // so after the Unref the count is 1.
  auto* security = new RefcountedSecurity(std::make_unique<SecurityMessage>());
  Context base_context(nullptr, security, absl::InfiniteFuture());
  RefcountedSecurity::Unref(security);  // now held by base_context only
  ASSERT_EQ(security->refcount(), 1);
  {
    // The built context shares the base's credentials and adds a reference, 2 in all; destroying
    // it at the end of the block brings the count back to 1.
    std::unique_ptr<Context> derived =
        ContextBuilder(&base_context)
            .set_deadline(absl::FromUnixSeconds(5))
            .Build();
    EXPECT_EQ(derived->security(), security);
    EXPECT_EQ(security->refcount(), 2);
    EXPECT_EQ(derived->deadline(), absl::FromUnixSeconds(5));
  }
  EXPECT_EQ(security->refcount(), 1);

  // Replaced credentials are new and owned by the built context alone.
  Context replaced = ContextBuilder(&base_context)
                         .set_security(std::make_unique<SecurityMessage>())
                         .BuildValue();
  ASSERT_NE(replaced.security(), nullptr);
  EXPECT_NE(replaced.security(), security);
  EXPECT_EQ(replaced.security()->refcount(), 1);
  EXPECT_EQ(replaced.deadline(), absl::InfiniteFuture());
}

// Records its completion calls; the last release deletes it.
class RecordingTracer : public Tracer {
 public:
  RecordingTracer(uint32_t id, std::vector<std::string>* events)
      : Tracer(id), events_(events) {}
  ~RecordingTracer() override { events_->push_back("deleted"); }

 protected:
  void OnRequestDone() override { events_->push_back("request"); }
  void OnTraceDone() override { events_->push_back("trace"); }

 private:
  std::vector<std::string>* events_;
};

TEST(TraceContextTest, CopiesShareTracerAndLastReleaseCompletesIt) {
  std::vector<std::string> events;
  auto* tracer = new RecordingTracer(77, &events);
  {
    TraceContext original;
    original.ReplaceTracer(tracer);
    Tracer::Unref(tracer);  // the context holds the only reference
    original.set_word(0, 11);
    TraceContext copy(original);
    EXPECT_EQ(copy.tracer(), tracer);
    EXPECT_EQ(copy.word(0), 11u);

    // Detaching keeps the tracer's id, and the other copy keeps it alive.
    copy.set_rpc_id(42);
    EXPECT_EQ(copy.tracer(), nullptr);
    EXPECT_EQ(copy.word(2), 77u);
    EXPECT_EQ(copy.rpc_id(), 42u);
    EXPECT_TRUE(events.empty());
  }
  // Destroying the last holder drops the final reference, which runs OnRequestDone, then
  // OnTraceDone, then deletes the tracer.
  EXPECT_EQ(events, (std::vector<std::string>{"request", "trace", "deleted"}));
}

TEST(TraceContextTest, ResetClearsEverything) {
  TraceContext trace;
  trace.set_rpc_id(9);
  trace.set_word(1, 3);
  trace.set_thread_status("busy");
  trace.set_stats(std::make_shared<StatsContext>());
  // Each part was set to a non-default value first, so every check below shows Reset cleared it.
  trace.Reset();
  EXPECT_EQ(trace.rpc_id(), 0u);
  EXPECT_EQ(trace.word(1), 0u);
  EXPECT_EQ(trace.thread_status(), nullptr);
  EXPECT_EQ(trace.stats(), nullptr);
}

TEST(ContextTest, SwapCurrentContextExchangesAllParts) {
  std::thread([] {
    // A fresh thread, so the current context is the default: rpc id 0 and an infinite deadline.
    Context other(nullptr, nullptr, absl::FromUnixSeconds(3));
    other.set_rpc_id(5);
    SwapCurrentContext(&other);
    EXPECT_EQ(CurrentContext()->rpc_id(), 5u);
    EXPECT_EQ(CurrentContext()->deadline(), absl::FromUnixSeconds(3));
    EXPECT_EQ(other.deadline(), absl::InfiniteFuture());
    // Restoring swaps back: the thread has its default again and other gets its rpc id 5 back.
    RestoreCurrentContext(&other);
    EXPECT_EQ(CurrentContext()->rpc_id(), 0u);
    EXPECT_EQ(other.rpc_id(), 5u);
  }).join();
}

TEST(TraceContextTest, AnnotationFlagIsMirroredAndTheOthersAreRegistered) {
  // Expects the flag at its default of false, and sets it back to false at the end.
  EXPECT_FALSE(base::ktrace::AnnotationsEnabled());
  absl::SetFlag(&FLAGS_rpc_add_ktrace_annotations, true);
  EXPECT_TRUE(base::ktrace::AnnotationsEnabled());
  absl::SetFlag(&FLAGS_rpc_add_ktrace_annotations, false);
  EXPECT_FALSE(base::ktrace::AnnotationsEnabled());
  EXPECT_TRUE(absl::GetFlag(FLAGS_rpc_add_ktrace_clear_once));
  EXPECT_FALSE(absl::GetFlag(FLAGS_rpc_add_ktrace_set_once));
}

}  // namespace
}  // namespace base
