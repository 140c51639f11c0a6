/*
 * Tests InOrderOutputStreamHandler against real output and input stream managers. The node has two
 * int outputs: OUT:0, given offset 0, and OUT:1, which carries packets. Each output is mirrored
 * into a downstream default input stream handler. The parallel tests prepare invocations in order
 * and complete them on other threads, in a chosen or random order. They check that downstream
 * receives packets in timestamp order, that notifications come from the completing thread, and
 * that contexts return to the pool. Other tests cover the task bound reaching only the offset
 * stream, a bound waiting for a running invocation, and Open and Close sending queued outputs.
 */
#include "framework/stream_handler/in_order_output_stream_handler.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_context.h"
#include "framework/calculator_context_manager.h"
#include "framework/calculator_state.h"
#include "framework/input_stream_handler.h"
#include "framework/input_stream_manager.h"
#include "framework/output_stream_handler.h"
#include "framework/output_stream_manager.h"
#include "framework/packet.h"
#include "framework/packet_type.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"

namespace orvanta {
namespace {

// CHECK-fails on a bad entry list instead of returning an error.
std::shared_ptr<tool::TagMap> TagMapOf(std::vector<std::string> entries) {
  auto tag_map = tool::TagMap::Create(entries);
  CHECK_OK(tag_map.status());
  return *tag_map;
}

// A node with output streams OUT:0 (offset 0 once Open sets it) and OUT:1,
// each read by one downstream node with the default input stream handler.
class InOrderOutputStreamHandlerTest : public ::testing::Test {
 protected:
  static constexpr int kOutputs = 2;

  InOrderOutputStreamHandlerTest()
      : state_("node", 0, "Calc", kavemi::CalculatorGraphConfig::Node(),
               nullptr),
        downstream_state_("down", 1, "Calc",
                          kavemi::CalculatorGraphConfig::Node(), nullptr) {}

  // Wires the node end to end: the upstream contexts and handler, then per output a stream manager
  // mirrored into a downstream input manager and handler, then the handler's managers and run
  // preparation.
  void Build(bool parallel) {
    type_.Set<int>();
    auto outputs = TagMapOf({"OUT:0:a", "OUT:1:b"});
    // The node has no inputs, only the two outputs.
    contexts_.Initialize(&state_, TagMapOf({}), outputs, parallel);
    auto handler = OutputStreamHandlerRegistry::functions()->Invoke(
        "InOrderOutputStreamHandler", outputs, &contexts_,
        kavemi::KavemiOptions(), parallel);
    ASSERT_TRUE(handler.ok()) << handler.status();
    handler_ = *std::move(handler);
    auto input = TagMapOf({"in"});
    downstream_contexts_.Initialize(&downstream_state_, input, TagMapOf({}),
                                    false);
    for (int i = 0; i < kOutputs; ++i) {
      ASSERT_TRUE(outputs_[i].Initialize(i == 0 ? "a" : "b", &type_).ok());
      ASSERT_TRUE(inputs_[i].Initialize("in", &type_, false).ok());
      auto downstream = InputStreamHandlerRegistry::functions()->Invoke(
          "DefaultInputStreamHandler", input, &downstream_contexts_,
          kavemi::KavemiOptions(), false);
      ASSERT_TRUE(downstream.ok());
      downstream_.push_back(*std::move(downstream));
      ASSERT_TRUE(downstream_[i]->InitializeInputStreamManagers(&inputs_[i]).ok());
      downstream_[i]->PrepareForRun(
          [] {},
          [this] {
            absl::MutexLock lock(&mu_);
            notifying_threads_.push_back(std::this_thread::get_id());
          },
          [](CalculatorContext*) {}, RecordError());
      // Output i feeds input 0 of downstream handler i.
      outputs_[i].AddMirror(downstream_[i].get(), CollectionItemId(0));
    }
    ASSERT_TRUE(handler_->InitializeOutputStreamManagers(outputs_).ok());
    ASSERT_TRUE(contexts_
                    .PrepareForRun([this](CalculatorContext* cc) {
                      handler_->SetupOutputShards(&cc->Outputs());
                      return absl::OkStatus();
                    })
                    .ok());
    handler_->PrepareForRun(RecordError());
  }

  std::function<void(absl::Status)> RecordError() {
    // Errors can arrive from any thread, so they are stored under mu_.
    return [this](absl::Status status) {
      absl::MutexLock lock(&mu_);
      errors_.push_back(status);
    };
  }

  // Opens the node, giving OUT:0 an offset of 0.
  void Open() {
    CalculatorContext* cc = contexts_.GetDefaultCalculatorContext();
    handler_->PrepareOutputs(Timestamp::Unstarted(), &cc->Outputs());
    // Offset 0 lets OUT:0's bound follow each input timestamp without packets; OUT:1 has no offset
    // and moves only with packets or Close.
    cc->Outputs().Get("OUT", 0).SetOffset(TimestampDiff(0));
    handler_->Open(&cc->Outputs());
  }

  // A parallel invocation at `t`, ready to run.
  CalculatorContext* Prepare(int64_t t) {
    CalculatorContext* cc = contexts_.PrepareCalculatorContext(Timestamp(t));
    handler_->PrepareOutputs(Timestamp(t), &cc->Outputs());
    return cc;
  }

  // The invocation's work on an executor thread.
  void Complete(CalculatorContext* cc, int64_t t) {
    cc->Outputs().Get("OUT", 1).AddPacket(
        MakePacket<int>(static_cast<int>(t)).At(Timestamp(t)));
    // Marks t complete, which may propagate t and any later completions waiting on it.
    handler_->PostProcess(Timestamp(t));
  }

  // Packets that reached downstream stream `i`, oldest first.
  std::vector<int64_t> Received(int i) {
    std::vector<int64_t> timestamps;
    while (inputs_[i].QueueSize() > 0) {
      Timestamp t = inputs_[i].QueueHead().Timestamp();
      int dropped;
      bool done;
      // Pops the head; the dropped and done results are ignored.
      inputs_[i].PopPacketAtTimestamp(t, &dropped, &done);
      timestamps.push_back(t.Value());
    }
    return timestamps;
  }

  Timestamp DownstreamBound(int i) {
    return inputs_[i].MinTimestampOrBound(nullptr);
  }

  std::vector<absl::Status> Errors() {
    absl::MutexLock lock(&mu_);
    return errors_;
  }

  PacketType type_;
  CalculatorState state_;
  CalculatorState downstream_state_;
  CalculatorContextManager contexts_;
  CalculatorContextManager downstream_contexts_;
  std::unique_ptr<OutputStreamHandler> handler_;
  OutputStreamManager outputs_[kOutputs];
  InputStreamManager inputs_[kOutputs];
  std::vector<std::unique_ptr<InputStreamHandler>> downstream_;
  absl::Mutex mu_;
  std::vector<absl::Status> errors_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread::id> notifying_threads_ ABSL_GUARDED_BY(mu_);
};

TEST_F(InOrderOutputStreamHandlerTest, ParallelCompletionsLeaveInOrder) {
  Build(/*parallel=*/true);
  Open();
  std::vector<CalculatorContext*> contexts;
  for (int64_t t : {1, 2, 3}) contexts.push_back(Prepare(t));

  // Completing 3 and then 2 sends nothing, since 1 is still the front context.
  std::thread third([&] { Complete(contexts[2], 3); });
  third.join();
  std::thread second([&] { Complete(contexts[1], 2); });
  second.join();
  EXPECT_EQ(inputs_[1].QueueSize(), 0);  // waiting for 1
  std::thread::id first_id;
  // Completing 1 propagates 1, 2 and 3 on this thread.
  std::thread first([&] {
    first_id = std::this_thread::get_id();
    Complete(contexts[0], 1);
  });
  first.join();

  EXPECT_EQ(Received(1), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(Errors().empty());
  {
    absl::MutexLock lock(&mu_);
    ASSERT_FALSE(notifying_threads_.empty());
    for (std::thread::id id : notifying_threads_) EXPECT_EQ(id, first_id);
  }
  // The offset stream followed each propagated input timestamp.
  EXPECT_EQ(DownstreamBound(0), Timestamp(4));
  EXPECT_FALSE(contexts_.HasActiveContexts());
  // The pool hands the contexts out again in the order they came back.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Prepare(4 + i), contexts[i]);
}

TEST_F(InOrderOutputStreamHandlerTest, ManyThreadsCompletingOutOfOrder) {
  Build(/*parallel=*/true);
  Open();
  // Four workers over 300 invocations make completions mostly out of order.
  constexpr int kInvocations = 300;
  constexpr int kWorkers = 4;
  // A plain work queue; the handler's own locking is what is under test.
  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  std::deque<std::pair<CalculatorContext*, int64_t>> tasks;
  bool finished = false;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Seeded per worker, so the picks repeat from run to run but differ between workers.
      std::minstd_rand random(w + 1);
      while (true) {
        std::pair<CalculatorContext*, int64_t> task;
        {
          std::unique_lock<std::mutex> lock(tasks_mu);
          tasks_cv.wait(lock, [&] { return !tasks.empty() || finished; });
          // Exits only once finished is set and the queue is drained.
          if (tasks.empty()) return;
          // Take any waiting invocation, so completions come out of order.
          const size_t pick = random() % tasks.size();
          task = tasks[pick];
          tasks.erase(tasks.begin() + pick);
        }
        Complete(task.first, task.second);
      }
    });
  }
  // The scheduling thread prepares contexts while workers recycle them.
  for (int64_t t = 1; t <= kInvocations; ++t) {
    // Preparing on this thread while workers recycle contexts exercises the context pool from both
    // sides.
    CalculatorContext* cc = Prepare(t);
    {
      std::lock_guard<std::mutex> lock(tasks_mu);
      tasks.emplace_back(cc, t);
    }
    tasks_cv.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(tasks_mu);
    finished = true;
  }
  tasks_cv.notify_all();
  for (std::thread& worker : workers) worker.join();

  std::vector<int64_t> expected(kInvocations);
  for (int i = 0; i < kInvocations; ++i) expected[i] = i + 1;
  // Every timestamp from 1 to 300 must arrive exactly once and in order.
  EXPECT_EQ(Received(1), expected);
  EXPECT_TRUE(Errors().empty());
  EXPECT_FALSE(contexts_.HasActiveContexts());
}

TEST_F(InOrderOutputStreamHandlerTest, InputBoundsReachOnlyOffsetStreams) {
  Build(/*parallel=*/false);
  Open();
  // Without parallelism the bound goes out at once, but only to the offset stream; OUT:1 stays at
  // PreStream().
  handler_->UpdateTaskTimestampBound(Timestamp(7));
  EXPECT_EQ(DownstreamBound(0), Timestamp(7));
  EXPECT_EQ(DownstreamBound(1), Timestamp::PreStream());
  // These special timestamps leave the bound at 7 and raise no error.
  for (Timestamp t : {Timestamp::PreStream(), Timestamp::Done(),
                      Timestamp::PostStream(), Timestamp::Unset()}) {
    handler_->TryPropagateTimestampBound(t);
  }
  EXPECT_EQ(DownstreamBound(0), Timestamp(7));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(InOrderOutputStreamHandlerTest, ParallelBoundWaitsForInvocations) {
  Build(/*parallel=*/true);
  Open();
  handler_->UpdateTaskTimestampBound(Timestamp(3));
  EXPECT_EQ(DownstreamBound(0), Timestamp(3));
  // The same bound again changes nothing downstream.
  handler_->UpdateTaskTimestampBound(Timestamp(3));  // no-op

  CalculatorContext* cc = Prepare(5);
  // Invocation 5 is still active, so 9 waits; completing 5 sends its packet and then the bound.
  handler_->UpdateTaskTimestampBound(Timestamp(9));
  EXPECT_EQ(DownstreamBound(0), Timestamp(3));  // 5 is still running
  Complete(cc, 5);
  EXPECT_EQ(Received(1), (std::vector<int64_t>{5}));
  EXPECT_EQ(DownstreamBound(0), Timestamp(9));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(InOrderOutputStreamHandlerTest, OpenAndCloseSendPendingOutputs) {
  Build(/*parallel=*/false);
  CalculatorContext* cc = contexts_.GetDefaultCalculatorContext();
  // Open sends the header and the packet queued on the default context before any invocation.
  handler_->PrepareOutputs(Timestamp::Unstarted(), &cc->Outputs());
  cc->Outputs().Get("OUT", 1).SetHeader(MakePacket<int>(5));
  cc->Outputs().Get("OUT", 1).AddPacket(MakePacket<int>(0).At(Timestamp(0)));
  handler_->Open(&cc->Outputs());
  EXPECT_EQ(inputs_[1].Header().Get<int>(), 5);
  EXPECT_EQ(Received(1), (std::vector<int64_t>{0}));

  handler_->PrepareOutputs(Timestamp(4), &cc->Outputs());
  cc->Outputs().Get("OUT", 1).AddPacket(MakePacket<int>(4).At(Timestamp(4)));
  handler_->PostProcess(Timestamp(4));
  // Close sends the packet added after preparing at Done() and closes both streams, leaving each
  // downstream bound at Done().
  handler_->PrepareOutputs(Timestamp::Done(), &cc->Outputs());
  cc->Outputs().Get("OUT", 1).AddPacket(MakePacket<int>(8).At(Timestamp(8)));
  handler_->Close(&cc->Outputs());
  EXPECT_EQ(Received(1), (std::vector<int64_t>{4, 8}));
  for (int i = 0; i < kOutputs; ++i) {
    EXPECT_TRUE(outputs_[i].IsClosed());
    EXPECT_EQ(DownstreamBound(i), Timestamp::Done());
  }
  EXPECT_TRUE(Errors().empty());
}

}  // namespace
}  // namespace orvanta
