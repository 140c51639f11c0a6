#ifndef SORVANE_TESTING_WHOLE_MODEL_FOR_TEST_H_
#define SORVANE_TESTING_WHOLE_MODEL_FOR_TEST_H_

#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {

// A whole-model row of the roads' long tests: a model in the data folder, or
// (an absolute path) one the build writes, fed one image of the data folder.
struct WholeModel {
  const char* model;
  const char* image;
  float mean;
  float scale;
};

struct LoadedWholeModel {
  std::string model;
  ::orvanta::engine_oracle::Tensors inputs;
};

// The row's model with its unknown dimensions fixed, as a host feeding one
// image does, and that image as its input.
inline absl::StatusOr<LoadedWholeModel> LoadWholeModel(const WholeModel& m) {
  namespace oracle = ::orvanta::engine_oracle;
  const std::string path =
      m.model[0] == '/'
          ? std::string(m.model)
          : ::orvanta::testdata::DataPath(std::string("models/") + m.model);
  absl::StatusOr<std::string> model =
      oracle::FixedShapes(::orvanta::testdata::ReadFileOrEmpty(path));
  if (!model.ok()) {
    return absl::Status(model.status().code(),
                        absl::StrCat(m.model, ": ", model.status().message()));
  }
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      *model, ::orvanta::testdata::DataPath(std::string("images/") + m.image),
      m.mean, m.scale);
  if (!inputs.ok()) return inputs.status();
  return LoadedWholeModel{*std::move(model), *std::move(inputs)};
}

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_WHOLE_MODEL_FOR_TEST_H_
