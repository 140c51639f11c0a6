// Measures channels beside the thread library's ProducerConsumerQueue, in
// one run:
//  - unbuffered ping-pong: round trips per second between two threads (the
//    queue side uses two queues of capacity 1);
//  - buffered throughput at capacity 200, one writer to one reader and four
//    writers to four readers.
//   channel_benchmark [--scale=N]   (N times the default work, default 1)

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "thread/fiber/benchmark_scale.h"
#include "thread/fiber/channel.h"
#include "thread/producer_consumer_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times one call of `run` on steady_clock, which clock adjustments cannot move backwards.
double SecondsOf(const std::function<void()>& run) {
  const Clock::time_point start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double ChannelPingPong(int trips) {
  // With capacity 0 every Write waits for a matching Read, so one trip is two hand-offs between
  // the threads.
  thread::Channel<int> ping(0);
  thread::Channel<int> pong(0);
  std::thread echo([&] {
    int value;
    while (ping.reader()->Read(&value)) pong.writer()->Write(value);
  });
  const double seconds = SecondsOf([&] {
    int value;
    for (int i = 0; i < trips; ++i) {
      ping.writer()->Write(i);
      pong.reader()->Read(&value);
    }
  });
  // Closing ping makes the echo thread's Read return false and end its loop; without it the join
  // would never return.
  ping.writer()->Close();
  echo.join();
  return trips / seconds;
}

double QueuePingPong(int trips) {
  thread::ProducerConsumerQueue<int> ping(1);
  thread::ProducerConsumerQueue<int> pong(1);
  std::thread echo([&] {
    // Trips send only 0 and up, so -1 serves as the stop value.
    for (int value = ping.Get(); value >= 0; value = ping.Get()) {
      pong.Put(value);
    }
  });
  const double seconds = SecondsOf([&] {
    for (int i = 0; i < trips; ++i) {
      ping.Put(i);
      pong.Get();
    }
  });
  // The echo thread stops at the first negative value.
  ping.Put(-1);
  echo.join();
  return trips / seconds;
}

// `threads` writers each send `values`; `threads` readers take them all.
double ChannelThroughput(int threads, int values) {
  thread::Channel<int> channel(200);
  // The int product is converted to double for the division. For example, with scale 1 and 4
  // threads the product is 4 * 50000 = 200000 values.
  return threads * values / SecondsOf([&] {
           std::vector<std::thread> all;
           // Readers start before the writers, so thread start-up is part of the timed span.
           for (int t = 0; t < threads; ++t) {
             all.emplace_back([&] {
               int value;
               while (channel.reader()->Read(&value)) {
               }
             });
           }
           std::vector<std::thread> writers;
           for (int t = 0; t < threads; ++t) {
             writers.emplace_back([&] {
               for (int i = 0; i < values; ++i) channel.writer()->Write(i);
             });
           }
           for (std::thread& writer : writers) writer.join();
           // Close runs only after every writer has joined, because closing while a writer waits
           // is fatal. The readers then drain the buffer and leave their loops.
           channel.writer()->Close();
           for (std::thread& reader : all) reader.join();
         });
}

double QueueThroughput(int threads, int values) {
  thread::ProducerConsumerQueue<int> queue(200);
  return threads * values / SecondsOf([&] {
           std::vector<std::thread> all;
           for (int t = 0; t < threads; ++t) {
             all.emplace_back([&] {
               while (queue.Get() >= 0) {
               }
             });
           }
           std::vector<std::thread> writers;
           for (int t = 0; t < threads; ++t) {
             writers.emplace_back([&] {
               for (int i = 0; i < values; ++i) queue.Put(i);
             });
           }
           for (std::thread& writer : writers) writer.join();
           // One stop value per reader, since each reader exits at its first negative value.
           for (int t = 0; t < threads; ++t) queue.Put(-1);
           for (std::thread& reader : all) reader.join();
         });
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = thread::ParseBenchmarkScale(argc, argv);
  // A scale of 0 means an unknown argument, and the usage line was already printed.
  if (scale == 0) return 2;
  // For example, scale 3 gives 60000 trips and 600000 values, split as 150000 per writer when
  // there are 4 threads.
  const int trips = 20000 * scale;
  const int values = 200000 * scale;
  // C++ leaves the evaluation order of these two arguments unspecified, so either measurement may
  // run first; they still run one after the other.
  std::printf("unbuffered ping-pong   channel %10.0f trips/s   queue %10.0f "
              "trips/s\n",
              ChannelPingPong(trips), QueuePingPong(trips));
  // values / threads keeps the total fixed, so the 1-to-1 and 4-to-4 rates compare equal amounts
  // of work.
  for (const int threads : {1, 4}) {
    std::printf("capacity 200, %d to %d  channel %10.0f values/s  queue %10.0f "
                "values/s\n",
                threads, threads, ChannelThroughput(threads, values / threads),
                QueueThroughput(threads, values / threads));
  }
  return 0;
}
