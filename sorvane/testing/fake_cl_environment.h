#ifndef SORVANE_TESTING_FAKE_CL_ENVIRONMENT_H_
#define SORVANE_TESTING_FAKE_CL_ENVIRONMENT_H_

// An OpenCL inference environment for tests of the API's callers, where this
// build has none: installed through the OpenCL stand-in's seam, it runs the
// models on the OpenGL environment of the GL context current at its
// creation, so runs give real results.
//
// Its serialized model is deterministic bytes: a format tag, the input and
// output shapes it was built for and the key of a graph copy it keeps. Its
// builder from bytes accepts only bytes it wrote itself (a copy kept for
// each key), and reports the recorded shapes. Its program cache is a tag
// and the number of programs its environment built; it records the cache
// each environment was created with, and the object definitions of every
// build and the GL buffers its runners wrote. Thread-safe.

#include <cstdint>
#include <memory>
#include <vector>

#include "sorvane/common/gpu_api.h"

namespace sorvane::testing {

class FakeClEnvironment {
 public:
  // What the environments made while installed did.
  struct Counts {
    int environments = 0;
    int builders_from_graph = 0;
    int builders_from_bytes = 0;  // accepted bytes only
    int refused_bytes = 0;
    int serializations = 0;
  };

  // Installs the fake: every OpenCL environment made from now on is one of
  // its own, sharing its store of serialized models. One at a time.
  FakeClEnvironment();
  // Restores the build's "not available" answer. Environments still alive
  // keep working.
  ~FakeClEnvironment();
  FakeClEnvironment(const FakeClEnvironment &) = delete;
  FakeClEnvironment &operator=(const FakeClEnvironment &) = delete;

  // The object definitions of a successful Build.
  struct Definitions {
    std::vector<TensorObjectDef> inputs;
    std::vector<TensorObjectDef> outputs;
  };

  Counts counts() const;
  // The serialized binary cache each environment was created with, in
  // creation order (empty for none).
  std::vector<std::vector<uint8_t>> binary_caches() const;
  // Every successful Build of its builders, in order.
  std::vector<Definitions> built() const;
  // For each Run of its runners, in order, the GL buffer bound to each
  // output (0 for an object that is no GL buffer).
  std::vector<std::vector<uint32_t>> run_output_buffers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_FAKE_CL_ENVIRONMENT_H_
