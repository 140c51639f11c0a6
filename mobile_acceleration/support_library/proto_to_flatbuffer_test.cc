/*
 * Checks the Acceleration-to-ComputeSettings conversion. Each test converts a proto through the
 * fixture, which finishes the buffer and runs the flatbuffers verifier before reading fields back,
 * so every case also checks that the output is well formed. The tests cover an empty proto filling
 * every sub-table, remapping and clamping of enumerations, fields carried over for several
 * delegates, logging of an invalid CoreML value, and the builder keeping earlier content between
 * conversions.
 */
#include "mobile_acceleration/support_library/proto_to_flatbuffer.h"

#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "base/captured_log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace acceleration {
namespace {

using ::testing::Contains;

// Converts, finishes the buffer and verifies it, so that every test also
// checks that the table is well formed.
class ConversionTest : public ::testing::Test {
 protected:
  // A builder can be finished only once, so each test either converts once or clears `builder_`
  // between conversions.
  const tflite::ComputeSettings* Convert(const Acceleration& acceleration) {
    const tflite::ComputeSettings* settings =
        AccelerationProtoToTfliteFlatbuffer(builder_, acceleration);
    // The builder grows downward and offsets count from the buffer's end, so this inverts
    // GetTemporaryPointer. For example, with a size of 200 and the table 40 bytes past the current
    // start, the offset is 160.
    const auto offset = static_cast<flatbuffers::uoffset_t>(
        builder_.GetSize() - (reinterpret_cast<const uint8_t*>(settings) -
                              builder_.GetCurrentBufferPointer()));
    // Finish makes the table the root, which the verifier and GetRoot below both require.
    builder_.Finish(flatbuffers::Offset<tflite::ComputeSettings>(offset));
    flatbuffers::Verifier verifier(builder_.GetBufferPointer(),
                                   builder_.GetSize());
    // A null identifier means the verifier does not check a file identifier.
    EXPECT_TRUE(verifier.VerifyBuffer<tflite::ComputeSettings>(nullptr));
    // The returned pointer is read from the finished buffer rather than from `settings`.
    return flatbuffers::GetRoot<tflite::ComputeSettings>(
        builder_.GetBufferPointer());
  }
  const tflite::ComputeSettings* Convert(const std::string& text) {
    Acceleration acceleration;
    // A parse failure is reported but not fatal, so conversion then runs on whatever was parsed.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &acceleration));
    return Convert(acceleration);
  }

  // Shared by each conversion in a test, which is what BuilderIsNotReset relies on.
  flatbuffers::FlatBufferBuilder builder_;
};

// An empty proto must still yield every sub-table and string. The numbers checked (-1, 2, true)
// are the defaults that an empty proto carries through.
TEST_F(ConversionTest, DefaultsFillEverySubTable) {
  const tflite::ComputeSettings* s = Convert(Acceleration());
  EXPECT_EQ(s->preference(), tflite::ExecutionPreference_ANY);
  ASSERT_NE(s->model_namespace_for_statistics(), nullptr);
  EXPECT_EQ(s->model_namespace_for_statistics()->str(), "");
  ASSERT_NE(s->model_identifier_for_statistics(), nullptr);
  const tflite::TFLiteSettings* t = s->tflite_settings();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->delegate(), tflite::Delegate_NONE);
  EXPECT_EQ(t->max_delegated_partitions(), -1);
  ASSERT_NE(t->cpu_settings(), nullptr);
  EXPECT_EQ(t->cpu_settings()->num_threads(), -1);
  ASSERT_NE(t->nnapi_settings(), nullptr);
  ASSERT_NE(t->nnapi_settings()->accelerator_name(), nullptr);
  ASSERT_NE(t->nnapi_settings()->cache_directory(), nullptr);
  ASSERT_NE(t->nnapi_settings()->model_token(), nullptr);
  EXPECT_NE(t->nnapi_settings()->fallback_settings(), nullptr);
  ASSERT_NE(t->hexagon_settings(), nullptr);
  EXPECT_EQ(t->hexagon_settings()->debug_level(), 0);
  ASSERT_NE(t->gpu_settings(), nullptr);
  EXPECT_TRUE(t->gpu_settings()->enable_quantized_inference());
  ASSERT_NE(t->coreml_settings(), nullptr);
  EXPECT_EQ(t->coreml_settings()->min_nodes_per_partition(), 2);
  ASSERT_NE(t->sibreth_settings(), nullptr);
  EXPECT_EQ(t->sibreth_settings()->performance(),
            tflite::SibrethSettings_::Performance_MAXIMUM);
  const tflite::NimbaltSettings* n = t->nimbalt_settings();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->inference_priority(), -1);
  ASSERT_NE(n->hardware_cluster_ids(), nullptr);
  EXPECT_EQ(n->hardware_cluster_ids()->size(), 0u);
  // These three Nimbalt fields are optional and must stay null when unset, unlike
  // hardware_cluster_ids.
  EXPECT_EQ(n->model_token(), nullptr);
  EXPECT_EQ(n->nimbalt_device_spec(), nullptr);
  EXPECT_EQ(n->inactive_power_configs(), nullptr);
  const tflite::TavoroNimbaltSettings* g = t->tavoro_nimbalt_settings();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->log_verbosity(), -1);
  EXPECT_TRUE(g->delegate_should_manage_cache_for_inputs());
  EXPECT_EQ(g->extension_data(), nullptr);
  ASSERT_NE(g->model_identifier(), nullptr);
  EXPECT_NE(t->fallback_settings(), nullptr);
  EXPECT_NE(t->stable_delegate_loader_settings(), nullptr);
  EXPECT_NE(t->compilation_caching_settings(), nullptr);
}

// Each case sets both enums and checks them together. The out-of-range 9 and 42 exercise the
// default branches of the two switches.
TEST_F(ConversionTest, EnumerationsAreRemappedOrClamped) {
  struct Case {
    int preference;
    int delegate;
    tflite::ExecutionPreference want_preference;
    tflite::Delegate want_delegate;
  };
  for (const Case& c : std::vector<Case>{
           {NO_EXECUTION_PREFERENCE, DELEGATE_NONE,
            tflite::ExecutionPreference_ANY, tflite::Delegate_NONE},
           {LOW_LATENCY, NNAPI, tflite::ExecutionPreference_LOW_LATENCY,
            tflite::Delegate_NNAPI},
           {LOW_POWER, GPU, tflite::ExecutionPreference_LOW_POWER,
            tflite::Delegate_GPU},
           {FORCE_CPU, XNNPACK, tflite::ExecutionPreference_FORCE_CPU,
            tflite::Delegate_XNNPACK},
           {9, NIMBALT, tflite::ExecutionPreference_ANY, tflite::Delegate_NIMBALT},
           {0, NIMBALT_SIBRETH, tflite::ExecutionPreference_ANY,
            tflite::Delegate_NIMBALT_SIBRETH},
           {0, CORE_ML, tflite::ExecutionPreference_ANY, tflite::Delegate_CORE_ML},
           {0, ARMNN, tflite::ExecutionPreference_ANY, tflite::Delegate_ARMNN},
           {0, 42, tflite::ExecutionPreference_ANY, tflite::Delegate_NONE},
       }) {
    // Tags any failure with its delegate number, since the cases share the loop body.
    SCOPED_TRACE(c.delegate);
    Acceleration a;
    a.set_preference(static_cast<ExecutionPreference>(c.preference));
    a.mutable_tflite_settings()->set_delegate(static_cast<Delegate>(c.delegate));
    // Required because Convert finishes the buffer on every pass.
    builder_.Clear();
    const tflite::ComputeSettings* s = Convert(a);
    EXPECT_EQ(s->preference(), c.want_preference);
    EXPECT_EQ(s->tflite_settings()->delegate(), c.want_delegate);
  }
}

// One proto sets several plain fields; each one is expected to come back unchanged.
TEST_F(ConversionTest, XnnpackSettingsAndStatisticsIdentityCarryOver) {
  const tflite::ComputeSettings* s = Convert(R"pb(
    model_identifier_for_statistics {
      model_namespace: "ns"
      model { model_id: "classifier" }
    }
    tflite_settings {
      delegate: XNNPACK
      cpu_settings { num_threads: 3 }
      xnnpack_settings { num_threads: 4 flags: TFLITE_XNNPACK_DELEGATE_FLAG_QS8_QU8 }
      max_delegated_partitions: 2
      disable_default_delegates: true
      fallback_settings { allow_automatic_fallback_on_execution_error: true }
      stable_delegate_loader_settings { delegate_path: "/lib.so" delegate_name: "d" }
    }
  )pb");
  EXPECT_EQ(s->model_namespace_for_statistics()->str(), "ns");
  EXPECT_EQ(s->model_identifier_for_statistics()->str(), "classifier");
  const tflite::TFLiteSettings* t = s->tflite_settings();
  EXPECT_EQ(t->delegate(), tflite::Delegate_XNNPACK);
  EXPECT_EQ(t->cpu_settings()->num_threads(), 3);
  EXPECT_EQ(t->xnnpack_settings()->num_threads(), 4);
  EXPECT_EQ(t->xnnpack_settings()->flags(),
            tflite::XNNPackFlags_TFLITE_XNNPACK_DELEGATE_FLAG_QS8_QU8);
  EXPECT_EQ(t->max_delegated_partitions(), 2);
  EXPECT_TRUE(t->disable_default_delegates());
  // Only the execution-error flag was set, so the compilation-error flag must read false.
  EXPECT_FALSE(
      t->fallback_settings()->allow_automatic_fallback_on_compilation_error());
  EXPECT_TRUE(t->fallback_settings()->allow_automatic_fallback_on_execution_error());
  EXPECT_EQ(t->stable_delegate_loader_settings()->delegate_path()->str(), "/lib.so");
  EXPECT_EQ(t->stable_delegate_loader_settings()->delegate_name()->str(), "d");
}

// Checks the NNAPI, GPU, Nimbalt and TavoroNimbalt converters field by field from a single parsed
// proto.
TEST_F(ConversionTest, NnapiGpuAndNimbaltFields) {
  Acceleration a;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"pb(
    tflite_settings {
      nnapi_settings {
        accelerator_name: "npu"
        allow_nnapi_cpu_on_robelt_10_plus: true
        execution_priority: NNAPI_EXECUTION_PRIORITY_HIGH
        no_of_nnapi_instances_to_cache: 2
        support_library_handle: 77
        fallback_settings { allow_automatic_fallback_on_compilation_error: true }
      }
      gpu_settings {
        inference_preference: GPU_INFERENCE_PREFERENCE_SUSTAINED_SPEED
        enable_quantized_inference: false
        force_backend: GPU_BACKEND_OPENGL
        inference_priority1: GPU_PRIORITY_MIN_LATENCY
        cache_directory: "/cache"
      }
      nimbalt_settings {
        inference_power_state: ACTIVE
        inactive_power_configs { inactive_power_state: READY inactive_timeout_us: 5 }
        inactive_power_configs { inactive_power_state: DREVIK_CORE_OFF }
        nimbalt_device_spec { num_chips: 2 device_paths: "/dev/a" device_paths: "/dev/b" }
        model_token: ""
        hardware_cluster_ids: [ 3, 1 ]
        qos_class: REALTIME
      }
      tavoro_nimbalt_settings { priority: PRIORITY_HIGH extension_data: "\x01\x02" }
    }
  )pb", &a));
  // Set after parsing so the value can lie outside the enum. Clamping to [0, 3] turns 7 into 0,
  // which is checked as UNDEFINED just below.
  a.mutable_tflite_settings()->mutable_nnapi_settings()->set_execution_preference(
      static_cast<NNAPIExecutionPreference>(7));
  const tflite::TFLiteSettings* t = Convert(a)->tflite_settings();
  const tflite::NNAPISettings* nnapi = t->nnapi_settings();
  EXPECT_EQ(nnapi->accelerator_name()->str(), "npu");
  // The proto set this flag to true, but the converter always writes false.
  EXPECT_FALSE(nnapi->allow_nnapi_cpu_on_robelt_10_plus());
  EXPECT_EQ(nnapi->execution_preference(), tflite::NNAPIExecutionPreference_UNDEFINED);
  EXPECT_EQ(nnapi->execution_priority(),
            tflite::NNAPIExecutionPriority_NNAPI_PRIORITY_HIGH);
  EXPECT_EQ(nnapi->no_of_nnapi_instances_to_cache(), 2);
  EXPECT_EQ(nnapi->support_library_handle(), 77);
  EXPECT_TRUE(
      nnapi->fallback_settings()->allow_automatic_fallback_on_compilation_error());

  const tflite::GPUSettings* gpu = t->gpu_settings();
  EXPECT_EQ(gpu->inference_preference(),
            tflite::GPUInferenceUsage_GPU_INFERENCE_PREFERENCE_SUSTAINED_SPEED);
  EXPECT_FALSE(gpu->enable_quantized_inference());
  EXPECT_EQ(gpu->force_backend(), tflite::GPUBackend_OPENGL);
  EXPECT_EQ(gpu->inference_priority1(),
            tflite::GPUInferencePriority_GPU_PRIORITY_MIN_LATENCY);
  EXPECT_EQ(gpu->cache_directory()->str(), "/cache");

  const tflite::NimbaltSettings* n = t->nimbalt_settings();
  EXPECT_EQ(n->inference_power_state(), tflite::NimbaltPowerState_ACTIVE);
  ASSERT_EQ(n->inactive_power_configs()->size(), 2u);
  EXPECT_EQ(n->inactive_power_configs()->Get(0)->inactive_power_state(),
            tflite::NimbaltPowerState_READY);
  EXPECT_EQ(n->inactive_power_configs()->Get(0)->inactive_timeout_us(), 5);
  // This config set no timeout and is checked only for its state.
  EXPECT_EQ(n->inactive_power_configs()->Get(1)->inactive_power_state(),
            tflite::NimbaltPowerState_DREVIK_CORE_OFF);
  ASSERT_NE(n->nimbalt_device_spec(), nullptr);
  EXPECT_EQ(n->nimbalt_device_spec()->num_chips(), 2);
  ASSERT_EQ(n->nimbalt_device_spec()->device_paths()->size(), 2u);
  EXPECT_EQ(n->nimbalt_device_spec()->device_paths()->Get(1)->str(), "/dev/b");
  ASSERT_NE(n->model_token(), nullptr);  // present, though empty
  // Checks that order is kept, not just the contents.
  EXPECT_EQ(std::vector<int>(n->hardware_cluster_ids()->begin(),
                             n->hardware_cluster_ids()->end()),
            (std::vector<int>{3, 1}));
  EXPECT_EQ(n->qos_class(), tflite::NimbaltSettings_::QosClass_REALTIME);

  const tflite::TavoroNimbaltSettings* g = t->tavoro_nimbalt_settings();
  EXPECT_EQ(g->priority(), tflite::TavoroNimbaltSettings_::Priority_PRIORITY_HIGH);
  ASSERT_NE(g->extension_data(), nullptr);
  // Only the length of the two-byte field is checked.
  EXPECT_EQ(g->extension_data()->size(), 2u);
}

// An enabled_devices value of 5 matches no case in the switch. The test expects an error line with
// the raw number, and DEVICES_ALL in the output.
TEST_F(ConversionTest, InvalidCoreMlDevicesAreLoggedAndWrittenAsAll) {
  base::CapturedLog log;
  Acceleration a;
  a.mutable_tflite_settings()->mutable_coreml_settings()->set_enabled_devices(
      static_cast<CoreMLDelegateSettings::EnabledDevices>(5));
  const tflite::TFLiteSettings* t = Convert(a)->tflite_settings();
  EXPECT_EQ(t->coreml_settings()->enabled_devices(),
            tflite::CoreMLSettings_::EnabledDevices_DEVICES_ALL);
  EXPECT_THAT(log.lines(), Contains("E Invalid devices enum: 5"));
}

// The first conversion is left unfinished and read through its temporary pointer before the
// builder grows. The second conversion appends to the same builder, so the size rises, and
// finishing then makes the newer table the root.
TEST_F(ConversionTest, BuilderIsNotReset) {
  Acceleration first;
  first.mutable_tflite_settings()->set_delegate(GPU);
  const tflite::ComputeSettings* a =
      AccelerationProtoToTfliteFlatbuffer(builder_, first);
  EXPECT_EQ(a->tflite_settings()->delegate(), tflite::Delegate_GPU);
  const size_t size = builder_.GetSize();
  const tflite::ComputeSettings* b = Convert(Acceleration());
  EXPECT_GT(builder_.GetSize(), size);
  EXPECT_EQ(b->tflite_settings()->delegate(), tflite::Delegate_NONE);
}

}  // namespace
}  // namespace acceleration
