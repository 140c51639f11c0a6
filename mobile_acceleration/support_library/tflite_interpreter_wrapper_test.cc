/*
 * Exercises the wrapper end to end on a one-operator model that adds 1 to four floats. Two test
 * plug-ins, registered under the CoreML and Hexagon registry names, stand in for delegates: one
 * fails graph preparation and one fails every run. This lets build-time and run-time fallback be
 * tested without hardware. The fixture's initializer builds the interpreter as a caller would and
 * records the resources of each build, so tests can count builds and see whether a delegate was
 * passed.
 */
#include "compat/tflite/schema/schema_generated.h"
#include "mobile_acceleration/support_library/tflite_interpreter_wrapper.h"

#include <memory>
#include <string>
#include <vector>

#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/delegate_registry.h"
#include "compat/tflite/model.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace acceleration::regular {
namespace {

using ::testing::HasSubstr;

// Test plug-ins for delegate kinds this system does not have: one whose
// delegate cannot prepare the graph ("CoreMLPlugin"), one whose delegate
// takes the whole graph and fails every run ("HexagonPlugin").
class TestPlugin : public tflite::delegates::DelegatePluginInterface {
 public:
  // true selects FailPrepare; false selects TakeGraph.
  explicit TestPlugin(bool fail_prepare) : fail_prepare_(fail_prepare) {}

  // Each call allocates a fresh delegate with only Prepare set; the returned pointer's deleter
  // frees it.
  tflite::TfLiteDelegatePtr Create() override {
    auto* delegate = new TfLiteDelegate(TfLiteDelegateCreate());
    delegate->Prepare = fail_prepare_ ? FailPrepare : TakeGraph;
    return tflite::TfLiteDelegatePtr(delegate,
                                     [](TfLiteDelegate* d) { delete d; });
  }
  // Always 0, so NNAPI error reporting never sees a nonzero value from these plug-ins.
  int GetDelegateErrno(TfLiteDelegate*) override { return 0; }

 private:
  // Makes the interpreter build fail, so the initializer returns an error with no interpreter, the
  // case that triggers compilation fallback.
  static TfLiteStatus FailPrepare(TfLiteContext*, TfLiteDelegate*) {
    return kTfLiteError;
  }
  // Claims every node of the current execution plan for one delegate kernel whose invoke always
  // errors, so building succeeds and every delegated run fails.
  static TfLiteStatus TakeGraph(TfLiteContext* context, TfLiteDelegate* d) {
    // Static and built once, so the registration stays valid after Prepare returns.
    static TfLiteRegistration kernel = [] {
      TfLiteRegistration r{};
      r.custom_name = "FailingKernel";
      r.invoke = [](TfLiteContext*, TfLiteNode*) { return kTfLiteError; };
      return r;
    }();
    TfLiteIntArray* plan = nullptr;
    if (context->GetExecutionPlan(context, &plan) != kTfLiteOk) {
      return kTfLiteError;
    }
    return context->ReplaceNodeSubsetsWithDelegateKernels(context, kernel, plan,
                                                          d);
  }

  const bool fail_prepare_;
};

std::unique_ptr<tflite::delegates::DelegatePluginInterface> FailingPrepare(
    const tflite::TFLiteSettings&) {
  return std::make_unique<TestPlugin>(true);
}
std::unique_ptr<tflite::delegates::DelegatePluginInterface> FailingRun(
    const tflite::TFLiteSettings&) {
  return std::make_unique<TestPlugin>(false);
}
// Registered under the names that LoadDelegatePlugin forms from "CoreML" and "Hexagon"; no GPU
// plug-in is registered here.
TFLITE_REGISTER_DELEGATE_FACTORY_FUNCTION(CoreMLPlugin, FailingPrepare);
TFLITE_REGISTER_DELEGATE_FACTORY_FUNCTION(HexagonPlugin, FailingRun);

// out = in + 1 over [1, 4] floats.
std::string AddOneModel() {
  orvanta::model_tools::ModelEditor m;
  const int in = m.AddTensor("in", tflite::TensorType_FLOAT32, {1, 4});
  // A one-element constant broadcast over the [1, 4] input; with inputs 0, 1, 2, 3 the output is
  // 1, 2, 3, 4.
  const int one = m.AddConstTensor("one", tflite::TensorType_FLOAT32, {1},
                                   std::vector<float>{1.0f});
  const int out = m.AddTensor("out", tflite::TensorType_FLOAT32, {1, 4});
  tflite::BuiltinOptionsUnion options;
  options.Set(tflite::AddOptionsT());
  m.AddOperator(tflite::BuiltinOperator_ADD, {in, one}, {out}, std::move(options));
  m.SetInputs({in});
  m.SetOutputs({out});
  return m.Serialize();
}

class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // BuildFromBuffer reads bytes_ in place, so bytes_ is declared before model_ and outlives it.
    model_ = tflite::FlatBufferModel::BuildFromBuffer(bytes_.data(), bytes_.size());
    ASSERT_NE(model_, nullptr);
  }

  // Builds as the task engine does, recording the resources it was given.
  TfLiteInterpreterWrapper::InterpreterInitializer Initializer() {
    // Each call records a copy of the resources before building; a failed build reports
    // UnknownError, which the no-fallback test expects.
    return [this](const InterpreterCreationResources& resources,
                  std::unique_ptr<tflite::Interpreter>* interpreter) {
      resources_.push_back(resources);
      tflite::InterpreterBuilder builder(*model_, resolver_);
      resources.ApplyTo(&builder);
      if (builder(interpreter) != kTfLiteOk) {
        return absl::UnknownError("Could not build the TF Lite interpreter");
      }
      return absl::OkStatus();
    };
  }

  // An empty text parses to an empty Acceleration: no delegate and default threads.
  absl::Status Initialize(const std::string& text) {
    Acceleration acceleration;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &acceleration));
    return wrapper_.InitializeWithFallback(Initializer(), acceleration);
  }

  absl::Status Invoke() {
    // Writes 0, 1, 2, 3 into the input, which gives kExpected after the add.
    return wrapper_.InvokeWithFallback([](tflite::Interpreter* interpreter) {
      float* in = interpreter->typed_input_tensor<float>(0);
      if (in == nullptr) return absl::InternalError("no input");
      for (int i = 0; i < 4; ++i) in[i] = i;
      return absl::OkStatus();
    });
  }

  // Valid only after a successful initialization.
  std::vector<float> Output() {
    const float* out = wrapper_.interpreter()->typed_output_tensor<float>(0);
    return std::vector<float>(out, out + 4);
  }

  const std::vector<float> kExpected = {1, 2, 3, 4};
  std::string bytes_ = AddOneModel();
  std::unique_ptr<tflite::FlatBufferModel> model_;
  tflite::ops::builtin::BuiltinOpResolver resolver_;
  std::vector<InterpreterCreationResources> resources_;
  // Constructed without a namespace, so the default names apply.
  TfLiteInterpreterWrapper wrapper_{EventType{1}};
};

// With no delegate there is one CPU build with default threads. A second initialization is refused
// without calling the initializer, and the existing interpreter still runs.
TEST_F(WrapperTest, WithoutDelegateBuildsAndRunsOnTheCpu) {
  EXPECT_EQ(wrapper_.interpreter(), nullptr);
  ASSERT_TRUE(Initialize("").ok());
  ASSERT_EQ(resources_.size(), 1u);
  EXPECT_EQ(resources_[0].optional_delegate, nullptr);
  EXPECT_EQ(resources_[0].num_threads, -1);
  EXPECT_EQ(wrapper_.ModelNamespace(), "unknown_namespace");
  EXPECT_EQ(wrapper_.ModelID(), "unknown_model_id");
  EXPECT_EQ(wrapper_.DelegateName(), "DELEGATE_NONE");
  ASSERT_TRUE(Invoke().ok());
  EXPECT_EQ(Output(), kExpected);
  ASSERT_TRUE(Invoke().ok());

  EXPECT_EQ(Initialize(""), absl::FailedPreconditionError(
                                "InitializeWithFallback already called"));
  EXPECT_EQ(resources_.size(), 1u);
  EXPECT_TRUE(Invoke().ok());  // the first interpreter is untouched
}

// Zero threads is accepted because only values below -1 are refused; -2 fails before any build and
// leaves the second wrapper without an interpreter.
TEST_F(WrapperTest, ThreadCountIsCheckedAndPassedOn) {
  ASSERT_TRUE(Initialize(R"pb(
    model_identifier_for_statistics { model_namespace: "ns" model { model_id: "m" } }
    tflite_settings { cpu_settings { num_threads: 0 } }
  )pb").ok());
  EXPECT_EQ(resources_.at(0).num_threads, 0);
  EXPECT_EQ(wrapper_.ModelNamespace(), "ns");
  EXPECT_EQ(wrapper_.ModelID(), "m");

  TfLiteInterpreterWrapper other(EventType{1});
  Acceleration acceleration;
  acceleration.mutable_tflite_settings()->mutable_cpu_settings()->set_num_threads(-2);
  EXPECT_EQ(other.InitializeWithFallback(Initializer(), acceleration),
            absl::InvalidArgumentError("Invalid number of threads"));
  EXPECT_EQ(other.interpreter(), nullptr);
}

// The RET_CHECK_OK failure message contains the checked expression, and nothing was built.
TEST_F(WrapperTest, UnsupportedHangDetectionIsRefusedBeforeAnyBuild) {
  const absl::Status status = Initialize(R"pb(
    tflite_settings {
      execution_hang_detection { behaviour: HANG_DETECTION_ABANDON_THREAD }
    }
  )pb");
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(), HasSubstr("CheckHangDetectionSupport(acceleration_)"));
  EXPECT_TRUE(resources_.empty());
  // Refused before the initializer was taken: a later call may try again.
  EXPECT_TRUE(Initialize("").ok());
}

// Compilation fallback covers only a build that yields no interpreter; a plug-in that cannot be
// created fails before the initializer is called.
TEST_F(WrapperTest, MissingPluginFailsWhateverTheFallbackSettings) {
  const absl::Status status = Initialize(R"pb(
    tflite_settings {
      delegate: GPU
      fallback_settings { allow_automatic_fallback_on_compilation_error: true }
    }
  )pb");
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(),
              HasSubstr("Could not create Gpu plugin. Have you linked in the "
                        "Gpu_plugin target?"));
  EXPECT_TRUE(resources_.empty());
  EXPECT_EQ(wrapper_.interpreter(), nullptr);
}

// The first build uses the failing-prepare delegate and the second runs on the CPU, recorded in
// that order.
TEST_F(WrapperTest, FailedDelegatedBuildFallsBackToTheCpuWhenAllowed) {
  ASSERT_TRUE(Initialize(R"pb(
    tflite_settings {
      delegate: CORE_ML
      fallback_settings { allow_automatic_fallback_on_compilation_error: true }
      compilation_hang_detection { behaviour: HANG_DETECTION_LOG_ONLY }
    }
  )pb").ok());
  ASSERT_EQ(resources_.size(), 2u);
  EXPECT_NE(resources_[0].optional_delegate, nullptr);
  EXPECT_EQ(resources_[1].optional_delegate, nullptr);
  ASSERT_TRUE(Invoke().ok());
  EXPECT_EQ(Output(), kExpected);
}

// Without permission, the initializer's own error from the delegated build is returned and no CPU
// rebuild happens.
TEST_F(WrapperTest, FailedDelegatedBuildFailsWithoutFallback) {
  EXPECT_EQ(Initialize("tflite_settings { delegate: CORE_ML }"),
            absl::UnknownError("Could not build the TF Lite interpreter"));
  EXPECT_EQ(resources_.size(), 1u);
  EXPECT_EQ(wrapper_.interpreter(), nullptr);
}

// The build succeeds because the delegate takes the graph. Each run fails on the delegate and is
// redone on the CPU, with the delegate error reported as success. HEXAGON gets no accelerator
// suffix in its name.
TEST_F(WrapperTest, FailedDelegatedRunFallsBackToTheCpuWhenAllowed) {
  ASSERT_TRUE(Initialize(R"pb(
    tflite_settings {
      delegate: HEXAGON
      fallback_settings { allow_automatic_fallback_on_execution_error: true }
      execution_hang_detection { behaviour: HANG_DETECTION_LOG_ONLY }
    }
  )pb").ok());
  EXPECT_EQ(wrapper_.DelegateName(), "HEXAGON");
  ASSERT_TRUE(Invoke().ok());
  EXPECT_EQ(Output(), kExpected);
  ASSERT_TRUE(Invoke().ok());  // stays on the CPU
  EXPECT_EQ(Output(), kExpected);
}

// The plain Invoke error fails the final status check in InvokeWithFallback as an internal error.
TEST_F(WrapperTest, FailedDelegatedRunFailsWithoutFallback) {
  ASSERT_TRUE(Initialize("tflite_settings { delegate: HEXAGON }").ok());
  const absl::Status status = Invoke();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(), HasSubstr("status == kTfLiteOk"));
}

// With an empty accelerator name, the NNAPI name ends at the colon; the delegate is passed to the
// build and the output is still correct.
TEST_F(WrapperTest, NnapiPluginRunsTheGraphOnTheCpuHere) {
  ASSERT_TRUE(Initialize("tflite_settings { delegate: NNAPI }").ok());
  EXPECT_EQ(wrapper_.DelegateName(), "NNAPI:");
  EXPECT_NE(resources_.at(0).optional_delegate, nullptr);
  ASSERT_TRUE(Invoke().ok());
  EXPECT_EQ(Output(), kExpected);
}

// Without an interpreter, the check fails as an internal error before set_inputs is called.
TEST_F(WrapperTest, InvokeBeforeInitializationFails) {
  const absl::Status status = Invoke();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(), HasSubstr("interpreter_.get() != nullptr"));
}

// The callback's status is returned unchanged, and nothing runs.
TEST_F(WrapperTest, InputFailureIsReturned) {
  ASSERT_TRUE(Initialize("").ok());
  EXPECT_EQ(wrapper_.InvokeWithFallback([](tflite::Interpreter*) {
    return absl::DataLossError("bad frame");
  }),
            absl::DataLossError("bad frame"));
}

}  // namespace
}  // namespace acceleration::regular
