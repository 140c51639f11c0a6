/*
 * Opens the first OpenCL platform that reports a device, creates a context on it, and records
 * whether that device advertises cl_khr_fp16. ProgramSource turns a GPUOperation's kernel text
 * into a complete program. It substitutes a parameter list generated from the operation's
 * Arguments for "$0" and puts a half-precision header, the prelude and the vendor stubs in front.
 * BuildSource compiles that program and confirms it defines main_function, returning the build log
 * and full source on failure. Build and BuildSource use the handles set up by Create, so a probe
 * must come from a successful Create.
 */
#include "sorvane/testing/opencl_probe.h"

// Must precede the CL/cl.h include so the headers target OpenCL 1.2.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/task/arguments.h"
#include "sorvane/common/task/gpu_object_desc.h"

namespace sorvane {
namespace testing {

// Raw OpenCL handles; of these only the context is released, by the destructor.
struct OpenClProbe::Handles {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  cl_context context = nullptr;
};

namespace {

// Returned for every failure up to context creation.
constexpr char kMissingPlatform[] =
    "No OpenCL platform with a device: the tests need the packages "
    "pocl-opencl-icd and ocl-icd-opencl-dev (scripts/install-deps.sh)";

// What the dialect's OpenCL text leaves to the program around the kernel.
constexpr char kPrelude[] = R"(#define MAIN_FUNCTION(...) __kernel void main_function(__VA_ARGS__)
#define FLT16_0123(V) V.s0123
#define FLT16_4567(V) V.s4567
#define FLT16_89ab(V) V.s89ab
#define FLT16_cdef(V) V.scdef
__constant sampler_t smp_zero = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP | CLK_FILTER_NEAREST;
)";

// The vendor's sub-group constant-memory built-ins, with the types the
// kernels hand them; they do nothing here.
constexpr char kVendorStubs[] = R"(#define QCOM_CLK_CONST_LOAD_SYNC 1
#define qcom_max_concurrent_subgroups(n)
void qcom_sub_group_constant_load4(__constant float4* dst, __constant float4* src, int dst_offset, int src_offset, int count) {}
void qcom_sub_group_constant_load8(__constant half8* dst, __constant half8* src, int dst_offset, int src_offset, int count) {}
void qcom_sub_group_sync(int flags) {}
uint qcom_get_physical_sub_group_id(void) { return 0u; }
#define qcom_weight_image_t image2d_t
half4 CONVOLVE_IMAGE_F16(__read_only image2d_t image, sampler_t sampler, float2 coord, __read_only image2d_t filter) { return (half4)(0.0f); }
half4 READ_IMAGE_2x2_F16(__read_only image2d_t image, sampler_t sampler, float2 coord, int channel) { return (half4)(0.0f); }
)";

// A device without cl_khr_fp16 reads the half types as float types.
std::string HalfAsFloat() {
  // Textual macros let half-typed kernels compile on a float-only device: "half4 x =
  // convert_half4(y)" becomes "float4 x = convert_float4(y)".
  std::string text = "#define half float\n";
  // The OpenCL vector widths; half4 is its own token, so it needs its own define alongside the
  // scalar one.
  for (const char* n : {"2", "3", "4", "8", "16"}) {
    absl::StrAppend(&text, "#define half", n, " float", n, "\n");
    absl::StrAppend(&text, "#define convert_half", n, " convert_float", n,
                    "\n");
  }
  // Scalar conversion and the half image accessors map to their float forms too.
  absl::StrAppend(&text,
                  "#define convert_half convert_float\n"
                  "#define read_imageh read_imagef\n"
                  "#define write_imageh write_imagef\n");
  return text;
}

// A value outside the three enumerators falls through to __read_only.
std::string AccessQualifier(AccessType access) {
  switch (access) {
    case AccessType::READ:
      return "__read_only";
    case AccessType::WRITE:
      return "__write_only";
    case AccessType::READ_WRITE:
      return "__read_write";
  }
  return "__read_only";
}

// A value outside the three enumerators falls through to __global.
std::string AddressSpace(MemoryType memory) {
  switch (memory) {
    case MemoryType::GLOBAL:
      return "__global";
    case MemoryType::CONSTANT:
      return "__constant";
    case MemoryType::LOCAL:
      return "__local";
  }
  return "__global";
}

// The resources of one object as kernel parameters, prefixed with its name.
void AppendResourceParameters(const std::string& object,
                              const GPUResources& resources,
                              std::vector<std::string>* parameters) {
  // Prefixing keeps fields of different objects distinct: object "src" with field "buffer" gives
  // "src_buffer".
  const auto name = [&](const std::string& field) {
    return absl::StrCat(object, "_", field);
  };
  // Buffers become pointers whose element type comes from the data type and element size.
  for (const auto& [field, desc] : resources.buffers) {
    parameters->push_back(absl::StrCat(
        AddressSpace(desc.memory_type), " ",
        ToCLDataType(desc.data_type, desc.element_size), "* ", name(field)));
  }
  for (const auto& [field, desc] : resources.images2d) {
    parameters->push_back(absl::StrCat(AccessQualifier(desc.access_type),
                                       " image2d_t ", name(field)));
  }
  for (const auto& [field, desc] : resources.image2d_arrays) {
    parameters->push_back(absl::StrCat(AccessQualifier(desc.access_type),
                                       " image2d_array_t ", name(field)));
  }
  for (const auto& [field, desc] : resources.images3d) {
    parameters->push_back(absl::StrCat(AccessQualifier(desc.access_type),
                                       " image3d_t ", name(field)));
  }
  for (const auto& [field, desc] : resources.image_buffers) {
    parameters->push_back(absl::StrCat(AccessQualifier(desc.access_type),
                                       " image1d_buffer_t ", name(field)));
  }
  // Custom memories are declared with their own type name as given.
  for (const auto& [field, desc] : resources.custom_memories) {
    parameters->push_back(absl::StrCat(desc.type_name, " ", name(field)));
  }
}

// Builds the parameter list in a fixed group order: active int, uint, float and half scalars, then
// objects, then object references. Inactive scalars are left out.
std::string KernelParameters(const Arguments& args, const GpuInfo& gpu_info) {
  std::vector<std::string> parameters;
  for (const auto& [name, v] : args.int_values()) {
    if (v.active) parameters.push_back("int " + name);
  }
  for (const auto& [name, v] : args.uint_values()) {
    if (v.active) parameters.push_back("uint " + name);
  }
  for (const auto& [name, v] : args.float_values()) {
    if (v.active) parameters.push_back("float " + name);
  }
  for (const auto& [name, v] : args.half_values()) {
    if (v.active) parameters.push_back("half " + name);
  }
  for (const auto* objects : {&args.objects(), &args.object_refs()}) {
    for (const auto& [name, desc] : *objects) {
      AppendResourceParameters(name, desc->GetGPUResources(gpu_info),
                               &parameters);
    }
  }
  std::string text;
  // Joined one per line: two parameters give "\n    int a,\n    float b"; none give an empty
  // string.
  for (size_t i = 0; i < parameters.size(); ++i) {
    absl::StrAppend(&text, i == 0 ? "\n    " : ",\n    ", parameters[i]);
  }
  return text;
}

}  // namespace

// The platform and device handles are not released; only a context that was actually created is.
OpenClProbe::~OpenClProbe() {
  if (handles_ != nullptr && handles_->context != nullptr) {
    clReleaseContext(handles_->context);
  }
}

// Two-call pattern: the first call asks only for the count, the second fills the list.
absl::StatusOr<std::unique_ptr<OpenClProbe>> OpenClProbe::Create() {
  cl_uint platform_count = 0;
  if (clGetPlatformIDs(0, nullptr, &platform_count) != CL_SUCCESS ||
      platform_count == 0) {
    return absl::FailedPreconditionError(kMissingPlatform);
  }
  std::vector<cl_platform_id> platforms(platform_count);
  if (clGetPlatformIDs(platform_count, platforms.data(), nullptr) !=
      CL_SUCCESS) {
    return absl::FailedPreconditionError(kMissingPlatform);
  }
  // The constructor is private, so make_unique cannot be used.
  std::unique_ptr<OpenClProbe> probe(new OpenClProbe());
  probe->handles_ = std::make_unique<Handles>();
  Handles& h = *probe->handles_;
  // Takes the first platform that returns at least one device of any type; only one device is
  // requested.
  for (cl_platform_id platform : platforms) {
    cl_device_id device = nullptr;
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) ==
        CL_SUCCESS) {
      h.platform = platform;
      h.device = device;
      break;
    }
  }
  if (h.device == nullptr) {
    return absl::FailedPreconditionError(kMissingPlatform);
  }
  cl_int error = CL_SUCCESS;
  h.context = clCreateContext(nullptr, 1, &h.device, nullptr, nullptr, &error);
  if (error != CL_SUCCESS || h.context == nullptr) {
    // Cleared so the destructor, which runs when `probe` is dropped on this return, does not
    // release a context that failed.
    h.context = nullptr;
    return absl::FailedPreconditionError(
        absl::StrCat("clCreateContext failed with ", error));
  }
  // Two-call query; the reported size includes the terminating null, which does not affect the
  // substring search below.
  size_t size = 0;
  clGetDeviceInfo(h.device, CL_DEVICE_EXTENSIONS, 0, nullptr, &size);
  std::string extensions(size, '\0');
  clGetDeviceInfo(h.device, CL_DEVICE_EXTENSIONS, size, extensions.data(),
                  nullptr);
  probe->device_fp16_ =
      extensions.find("cl_khr_fp16") != std::string::npos;
  return probe;
}

std::string OpenClProbe::ProgramSource(const GPUOperation& operation,
                                       const GpuInfo& gpu_info,
                                       bool device_fp16) {
  // Works on a copy, so the operation's own code is not changed by resolving or substitution.
  std::string kernel = operation.code_;
  operation.args_.ResolveArgsPass(&kernel);
  // "$0" marks where the generated parameter list goes in the kernel signature.
  kernel = absl::StrReplaceAll(
      kernel, {{"$0", KernelParameters(operation.args_, gpu_info)}});
  // Must come first, because the vendor stubs and the kernel both use half4 and half8.
  std::string source =
      device_fp16 ? "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
                  : HalfAsFloat();
  absl::StrAppend(&source, kPrelude, kVendorStubs, kernel);
  return source;
}

absl::Status OpenClProbe::Build(const GPUOperation& operation,
                                const GpuInfo& gpu_info) {
  // Uses the fp16 support recorded by Create.
  return BuildSource(ProgramSource(operation, gpu_info, device_fp16_));
}

absl::Status OpenClProbe::BuildSource(const std::string& source) {
  // The length is passed explicitly, so the text is not measured up to a terminator.
  const char* text = source.c_str();
  const size_t length = source.size();
  cl_int error = CL_SUCCESS;
  cl_program program =
      clCreateProgramWithSource(handles_->context, 1, &text, &length, &error);
  // No program exists on this path, so nothing needs releasing.
  if (error != CL_SUCCESS) {
    return absl::InternalError(
        absl::StrCat("clCreateProgramWithSource failed with ", error));
  }
  // Built for the probe's single device with no extra compiler options.
  error = clBuildProgram(program, 1, &handles_->device, "", nullptr, nullptr);
  absl::Status status;
  if (error != CL_SUCCESS) {
    size_t size = 0;
    clGetProgramBuildInfo(program, handles_->device, CL_PROGRAM_BUILD_LOG, 0,
                          nullptr, &size);
    std::string log(size, '\0');
    clGetProgramBuildInfo(program, handles_->device, CL_PROGRAM_BUILD_LOG,
                          size, log.data(), nullptr);
    // Carries the error code, the compiler log and the full source, so the failing line can be
    // matched against the text.
    status = absl::InvalidArgumentError(absl::StrCat(
        "clBuildProgram failed with ", error, ":\n", log, "\n", source));
  } else {
    // The kernel is created only to confirm the entry point exists, then released at once.
    cl_kernel kernel = clCreateKernel(program, "main_function", &error);
    if (error != CL_SUCCESS) {
      status = absl::InvalidArgumentError(absl::StrCat(
          "The program has no kernel main_function (", error, "):\n", source));
    } else {
      clReleaseKernel(kernel);
    }
  }
  // Reached on every path after the program is created; `status` stays OK when the build and
  // kernel lookup succeed.
  clReleaseProgram(program);
  return status;
}

}  // namespace testing
}  // namespace sorvane
