/*
 * Renders one full-viewport quad with a shader program and emits the result as a GPU buffer, or
 * draws to the default framebuffer when rendering to screen. Shaders come from an asset path,
 * inline source, or the built-in textured defaults. Input streams come in six kinds, described by
 * the `kKinds` table; each stream binds to a uniform named in the options or by a prefix plus
 * index. `Open` records stream ids per kind and compiles the program, and uniform locations are
 * looked up once there. `Process` then updates the output size from size streams. `GlRender`
 * gathers every input, stopping at the first empty one, then binds them, draws, and emits at the
 * input timestamp. All GL work runs through `helper_` in its context, and `ids_`, `locations_` and
 * the frame inputs are indexed in the same kind and stream order.
 */
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "compat/log/log.h"
#include "effect/asset_registry_service.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/resource_util.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/gpu_buffer.h"
#include "gpu/shader_util.h"
#include "relighting/gl_shader_calculator.pb.h"
#include "util/task/ret_check.h"
#include "util/task/status_builder.h"
#include "util/task/status_macros.h"

namespace kavemi {
namespace {

constexpr char kInputBufferTag[] = "INPUT_BUFFER";
constexpr char kTriggerTag[] = "TRIGGER";
constexpr char kHeightTag[] = "HEIGHT";
constexpr char kWidthTag[] = "WIDTH";
constexpr char kSizeTag[] = "SIZE";
constexpr char kOutputTag[] = "OUTPUT";

using Options = GlShaderCalculatorOptions;
using FloatVector = std::vector<float>;

// The kinds of uniform inputs, in the order they are gathered and bound.
enum Kind { kBuffer, kFloat, kFloatArray, kVec, kMat, kBool, kKindCount };

// One row per input kind: the stream tag, a default uniform prefix (used as prefix + index when
// the options list no names), the options' repeated name field, and the texts for a count
// mismatch, a missing uniform and an empty input.
struct KindInfo {
  const char* tag;
  const char* prefix;
  const google::protobuf::RepeatedPtrField<std::string>& (
      Options::*names)() const;
  const char* check;
  const char* count_message;
  const char* absent_text;
  const char* label;
};

// Indexed by `Kind`, so the rows must stay in enum order. The buffer prefix gives texture0,
// texture1, …, which matches the default fragment shader's sampler name.
constexpr std::array<KindInfo, kKindCount> kKinds = {{
    {kInputBufferTag, "texture", &Options::texture_name,
     "options.texture_name_size() == input_buffer_ids_.size()",
     "texture_name fields must be same in number as input buffer streams",
     "Input texture given but uniform not found for ",
     "GPU buffer input stream at id: "},
    {"INPUT_FLOAT", "in_float", &Options::float_name,
     "options.float_name_size() == input_float_ids_.size()",
     "float_name fields must be same in number as input float streams",
     "Input float given but uniform not found for ",
     "Float uniform input stream at id: "},
    {"INPUT_FLOAT_ARRAY", "in_float_array", &Options::float_array_name,
     "options.float_array_name_size() == input_float_array_ids_.size()",
     "float_array_name fields must be same in number as input float array "
     "streams",
     "Input float array given but uniform not found for ",
     "Float array uniform input stream at id: "},
    {"INPUT_FLOAT_VEC", "in_vec", &Options::vec_name,
     "options.vec_name_size() == input_float_vec_ids_.size()",
     "vec_name fields must be same in number as input float vec streams",
     "Input float vector given but uniform not found for ",
     "Float vector uniform input stream at id: "},
    {"INPUT_FLOAT_MAT", "in_mat", &Options::mat_name,
     "options.mat_name_size() == input_float_mat_ids_.size()",
     "mat_name fields must be same in number as input float mat streams",
     "Input float matrix given but uniform not found for ",
     "Float matrix uniform input stream at id: "},
    {"INPUT_BOOL", "in_bool", &Options::bool_name,
     "options.bool_name_size() == input_bool_ids_.size()",
     "bool_name fields must be same in number as input bool streams",
     "Input bool given but uniform not found for ",
     "Bool uniform input stream at id: "},
}};

// DEFAULT and any unlisted value keep `current`; the latter also logs an error.
orvanta::GpuBufferFormat FormatOf(Options::GlTextureFormat format,
                                  orvanta::GpuBufferFormat current) {
  using F = orvanta::GpuBufferFormat;
  switch (format) {
    case Options::DEFAULT:
      return current;
    case Options::RGBA32:
      return F::kBGRA32;
    case Options::RGB24:
      return F::kRGB24;
    case Options::F16C1:
      return F::kGrayHalf16;
    case Options::F16C2:
      return F::kRGHalf16;
    case Options::F16C4:
      return F::kRGBAHalf64;
    case Options::F32C1:
      return F::kGrayFloat32;
    case Options::F32C2:
      return F::kRGFloat32;
    case Options::F32C4:
      return F::kRGBAFloat128;
  }
  LOG(ERROR) << "Unknown GlTextureFormat requested: "
             << static_cast<int>(format);
  return current;
}

// The values of one frame's inputs, gathered before anything is bound.
struct FrameInputs {
  std::vector<orvanta::GlTexture> textures;
  std::vector<float> floats;
  // Indexed by `Kind`; only the kFloatArray, kVec and kMat slots are filled.
  std::array<std::vector<FloatVector>, kKindCount> vectors;
  // Bools are stored as ints for `glUniform1i`.
  std::vector<int> bools;
};

// Profiling timing is a stub here: both calls only log an error.
void BeginGlQueryTiming(const std::string& /*node_name*/, int /*count*/) {
  LOG(ERROR) << "Profiling only implemented on web.";
}
void EndGlQueryTiming(const std::string& /*node_name*/) {
  LOG(ERROR) << "Profiling only implemented on web.";
}

}  // namespace

// Draws one full-viewport quad with the shaders of its options, binding
// input buffers as textures and input values as uniforms.
class GlShaderCalculator : public orvanta::CalculatorBase {
 public:
  // Types follow the kind table: buffers, floats and bools are typed directly, and the three
  // vector kinds all take `std::vector<float>`.
  static absl::Status GetContract(orvanta::CalculatorContract* cc) {
    RETURN_IF_ERROR(orvanta::GlCalculatorHelper::UpdateContract(cc));
    auto& inputs = cc->Inputs();
    for (int kind = 0; kind < kKindCount; ++kind) {
      const char* tag = kKinds[kind].tag;
      for (int i = 0; i < inputs.NumEntries(tag); ++i) {
        auto& type = inputs.Get(tag, i);
        switch (kind) {
          case kBuffer:
            type.Set<orvanta::GpuBuffer>();
            break;
          case kFloat:
            type.Set<float>();
            break;
          case kBool:
            type.Set<bool>();
            break;
          default:
            type.Set<FloatVector>();
        }
      }
    }
    // TRIGGER accepts any type and only paces frames; only the first entry of each size tag is
    // typed.
    if (inputs.HasTag(kTriggerTag)) inputs.Get(kTriggerTag, 0).SetAny();
    if (inputs.HasTag(kHeightTag)) inputs.Get(kHeightTag, 0).Set<int>();
    if (inputs.HasTag(kWidthTag)) inputs.Get(kWidthTag, 0).Set<int>();
    if (inputs.HasTag(kSizeTag)) {
      inputs.Get(kSizeTag, 0).Set<std::pair<int, int>>();
    }
    const Options& options = cc->Options().GetExtension(Options::ext);
    // No OUTPUT stream exists when rendering to screen.
    if (!options.render_to_screen()) {
      cc->Outputs().Get(kOutputTag, 0).Set<orvanta::GpuBuffer>();
    }
    if (options.use_input_format_for_output()) {
      // `GlRender` reads input buffer 0's format, so at least one buffer stream is required.
      RET_CHECK(inputs.NumEntries(kInputBufferTag) > 0);
    }
    return ombrix::effect::AssetRegistryServiceHelper::UpdateContract(cc);
  }

  // GL objects may only be deleted inside the GL context.
  ~GlShaderCalculator() override {
    helper_.RunInGlContext([this] { GlCleanup(); });
  }

  absl::Status Open(orvanta::CalculatorContext* cc) override {
    // Offset 0: outputs carry their input's timestamp.
    cc->SetOffset(orvanta::TimestampDiff(0));
    RETURN_IF_ERROR(helper_.Open(cc));
    for (int kind = 0; kind < kKindCount; ++kind) {
      const char* tag = kKinds[kind].tag;
      for (int i = 0; i < cc->Inputs().NumEntries(tag); ++i) {
        ids_[kind].push_back(cc->Inputs().GetId(tag, i));
      }
    }
    const Options options = cc->Options().GetExtension(Options::ext);
    has_size_ = cc->Inputs().HasTag(kSizeTag);
    has_height_ = cc->Inputs().HasTag(kHeightTag);
    has_width_ = cc->Inputs().HasTag(kWidthTag);
    passthrough_ = options.passthrough_first_buffer_on_empty_packets();
    render_to_screen_ = options.render_to_screen();
    // Passthrough writes to OUTPUT, which screen mode does not have.
    if (render_to_screen_) {
      if (passthrough_) {
        return absl::InvalidArgumentError(
            "Render-to-screen mode does not allow passthrough frames.");
      }
      if (options.has_output_format()) {
        LOG(WARNING)
            << "Render-to-screen mode cannot change output texture format.";
      }
    }
    // An explicit output format wins; `use_input_format_for_output` is only read when none is set.
    if (options.has_output_format()) {
      output_format_ = FormatOf(options.output_format(), output_format_);
    } else {
      use_input_format_ = options.use_input_format_for_output();
    }

    std::string fragment, vertex;
    if (options.has_fragment_path()) {
      ASSIGN_OR_RETURN(fragment, LoadShader(cc, options.fragment_path()));
    } else if (options.has_fragment_source()) {
      fragment = options.fragment_source();
    } else {
      // Renames the basic shader's sampler to texture0, the default uniform name of the first
      // INPUT_BUFFER.
      fragment = absl::StrReplaceAll(kBasicTexturedFragmentShader,
                                     {{"video_frame", "texture0"}});
    }
    if (options.has_vertex_path()) {
      ASSIGN_OR_RETURN(vertex, LoadShader(cc, options.vertex_path()));
    } else if (options.has_vertex_source()) {
      vertex = options.vertex_source();
    } else {
      vertex = kBasicVertexShader;
    }
    // Preambles are prepended only to shaders supplied by the user, never to the built-in
    // defaults.
    if (options.append_orvanta_shader_preambles()) {
      if (options.has_fragment_source() || options.has_fragment_path()) {
        fragment = absl::StrCat(kKavemiFragmentShaderPreamble, fragment);
      }
      if (options.has_vertex_source() || options.has_vertex_path()) {
        vertex = absl::StrCat(kKavemiVertexShaderPreamble, vertex);
      }
    }
    // Values below 1, including the -1 default, mean the output follows the first input texture's
    // size.
    if (options.has_output_width()) output_width_ = options.output_width();
    if (options.has_output_height()) output_height_ = options.output_height();
    if (options.has_profiling_options()) {
      const Options::ProfilingOptions& profiling = options.profiling_options();
      if (profiling.has_enable()) profiling_ = profiling.enable();
      if (profiling.has_repetitions()) repetitions_ = profiling.repetitions();
      if (profiling.has_skip_starting_frames()) {
        skip_starting_frames_ = profiling.skip_starting_frames();
      }
      // Checked after all three fields are read, so negative values that come from either field
      // fail here.
      if (repetitions_ < 0 || skip_starting_frames_ < 0) {
        return absl::InvalidArgumentError(
            "Profiling draw counts must not be negative.");
      }
    }
    return helper_.RunInGlContext(
        [&]() -> absl::Status { return GlSetup(options, vertex, fragment); });
  }

  // Size packets overwrite the members and stay in force for later frames. SIZE is applied first,
  // so HEIGHT or WIDTH at the same timestamp win: SIZE (100, 50) with WIDTH 80 gives 80×50.
  absl::Status Process(orvanta::CalculatorContext* cc) override {
    const auto& inputs = cc->Inputs();
    if (has_size_ && !inputs.Get(kSizeTag, 0).IsEmpty()) {
      const auto& size = inputs.Get(kSizeTag, 0).Get<std::pair<int, int>>();
      output_width_ = size.first;
      output_height_ = size.second;
    }
    if (has_height_ && !inputs.Get(kHeightTag, 0).IsEmpty()) {
      output_height_ = inputs.Get(kHeightTag, 0).Get<int>();
    }
    if (has_width_ && !inputs.Get(kWidthTag, 0).IsEmpty()) {
      output_width_ = inputs.Get(kWidthTag, 0).Get<int>();
    }
    return helper_.RunInGlContext([&]() { return GlRender(cc); });
  }

 private:
  // The path is resolved through the asset registry first; on failure, the resolved path is added
  // to the error.
  static absl::StatusOr<std::string> LoadShader(orvanta::CalculatorContext* cc,
                                                const std::string& path) {
    const std::string resolved =
        ombrix::effect::AssetRegistryServiceHelper::TryResolve(cc, path);
    std::string contents;
    absl::Status status = orvanta::GetResourceContents(resolved, &contents);
    if (!status.ok()) {
      return util::StatusBuilder(std::move(status), ABSL_LOC)
             << "Failed to load shader " << resolved;
    }
    return contents;
  }

  absl::Status GlSetup(const Options& options, const std::string& vertex,
                       const std::string& fragment) {
    // Deletes any earlier program and buffers, so a repeated setup does not leak them.
    GlCleanup();
    const GLchar* attribute_names[] = {"position", "texture_coordinate"};
    // Fixed attribute slots 0 and 1, which `GlBind` enables by index.
    const GLint attribute_locations[] = {0, 1};
    GlhCreateProgram(vertex.c_str(), fragment.c_str(), 2, attribute_names,
                     attribute_locations, &program_,
                     /*force_log_errors=*/true);
    RET_CHECK(program_) << "Problem initializing the program.";
    for (int kind = 0; kind < kKindCount; ++kind) {
      const KindInfo& info = kKinds[kind];
      const auto& names = (options.*info.names)();
      // With no names listed, each stream gets prefix + index, e.g. two INPUT_FLOAT streams bind
      // in_float0 and in_float1. Otherwise the counts must be equal.
      if (!names.empty() &&
          static_cast<size_t>(names.size()) != ids_[kind].size()) {
        return util::internal_status_macros_ret_check::RetCheckFailSlowPath(
                   ABSL_LOC, info.check)
               << info.count_message;
      }
      for (size_t i = 0; i < ids_[kind].size(); ++i) {
        const std::string name =
            names.empty() ? absl::StrCat(info.prefix, i) : names[i];
        const GLint location = glGetUniformLocation(program_, name.c_str());
        // A missing uniform is logged and its location kept as -1, so binding skips it and slots
        // stay aligned with stream indices.
        if (location < 0) LOG(INFO) << info.absent_text << name;
        locations_[kind].push_back(location);
        if (kind == kBuffer) {
          // Each buffer may also have an optional texel_size{i} uniform, which receives 1/width
          // and 1/height.
          texel_size_locations_.push_back(glGetUniformLocation(
              program_, absl::StrCat("texel_size", i).c_str()));
        }
      }
    }
    time_location_ = glGetUniformLocation(program_, "time");
    // Four corners of clip space, drawn as a triangle strip; the texture coordinates map each
    // corner to the matching corner of [0, 1]².
    static constexpr GLfloat kPositions[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    static constexpr GLfloat kTextureCoordinates[] = {0, 0, 1, 0, 0, 1, 1, 1};
    glGenBuffers(2, vertex_buffers_);
    glBindBuffer(GL_ARRAY_BUFFER, vertex_buffers_[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(kPositions), kPositions,
                 GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, vertex_buffers_[1]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(kTextureCoordinates),
                 kTextureCoordinates, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return absl::OkStatus();
  }

  // Ends a frame whose input `i` of `kind` is empty: forwards input buffer
  // 0 when asked to and it is there, else drops the frame.
  void SkipFrame(orvanta::CalculatorContext* cc, int kind, size_t i) {
    // One counter per kind, shared by every node: the warnings are
    // process-wide.
    static std::array<std::atomic<int64_t>, kKindCount> counters;
    // Forwarding needs passthrough on, a buffer stream present, and a non-empty buffer 0. An empty
    // buffer 0 can never be forwarded.
    const bool forward = passthrough_ && !ids_[kBuffer].empty() &&
                         !(kind == kBuffer && i == 0) &&
                         !cc->Inputs().Get(ids_[kBuffer][0]).IsEmpty();
    if (!forward) {
      LOG(WARNING) << kKinds[kind].label << i << " was empty. Skipping frame.";
      return;
    }
    // `fetch_add` returns the previous count, so the 1st, 101st, 201st, … passthrough is logged;
    // drops are logged every time.
    if (counters[kind].fetch_add(1) % 100 == 0) {
      LOG(WARNING) << kKinds[kind].label << i
                   << " was empty. Passing through input buffer at index 0.";
    }
    // Forwards buffer 0's packet itself, with its own timestamp, instead of rendering.
    cc->Outputs()
        .Get(kOutputTag, 0)
        .AddPacket(cc->Inputs().Get(ids_[kBuffer][0]).Value());
  }

  absl::Status GlRender(orvanta::CalculatorContext* cc) {
    FrameInputs in;
    for (int kind = 0; kind < kKindCount; ++kind) {
      for (size_t i = 0; i < ids_[kind].size(); ++i) {
        const orvanta::Packet& packet = cc->Inputs().Get(ids_[kind][i]).Value();
        // The first empty input ends the frame before any binding or drawing happens.
        if (packet.IsEmpty()) {
          SkipFrame(cc, kind, i);
          return absl::OkStatus();
        }
        switch (kind) {
          case kBuffer:
            in.textures.push_back(
                helper_.CreateSourceTexture(packet.Get<orvanta::GpuBuffer>()));
            break;
          case kFloat:
            in.floats.push_back(packet.Get<float>());
            break;
          case kBool:
            in.bools.push_back(packet.Get<bool>() ? 1 : 0);
            break;
          default:
            in.vectors[kind].push_back(packet.Get<FloatVector>());
        }
      }
    }
    // Fallback size when there is no input buffer and no size is configured.
    int width = 640, height = 480;
    if (!in.textures.empty()) {
      width = in.textures[0].width();
      height = in.textures[0].height();
    }
    if (use_input_format_) {
      // Buffer 0 exists whenever this flag is set, because `GetContract` requires it.
      output_format_ =
          cc->Inputs().Get(ids_[kBuffer][0]).Get<orvanta::GpuBuffer>().format();
    }
    orvanta::GlTexture destination;
    if (render_to_screen_) {
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
    } else {
      // An explicit width or height of at least 1 overrides the first texture's dimension for that
      // side only.
      destination = helper_.CreateDestinationTexture(
          output_width_ >= 1 ? output_width_ : width,
          output_height_ >= 1 ? output_height_ : height, output_format_);
      helper_.BindFramebuffer(destination);
    }
    GlBind(cc->InputTimestamp(), in);
    const std::string& node_name = cc->NodeName();
    if (profiling_) {
      // Warm-up draws run untimed; then `repetitions_` draws run inside the timing window, each
      // overwriting the same target.
      for (int i = 0; i < skip_starting_frames_; ++i) GlDrawTriangles();
      BeginGlQueryTiming(node_name, repetitions_);
      for (int i = 0; i < repetitions_; ++i) GlDrawTriangles();
    } else {
      GlDrawTriangles();
    }
    GlUnbind(in.textures);
    if (profiling_) EndGlQueryTiming(node_name);
    glFlush();
    // Any GL error from binding or drawing fails this frame.
    RETURN_IF_ERROR(GlhErrorStatus("drawing with the GL shader calculator"));
    if (!render_to_screen_) {
      cc->Outputs()
          .Get(kOutputTag, 0)
          .Add(destination.GetFrame<orvanta::GpuBuffer>().release(),
               cc->InputTimestamp());
    }
    return absl::OkStatus();
  }

  void GlBind(orvanta::Timestamp timestamp, const FrameInputs& in) {
    glUseProgram(program_);
    // Points attributes 0 (position) and 1 (texture_coordinate) at the two buffers made in
    // `GlSetup`.
    for (GLuint attribute : {0u, 1u}) {
      glBindBuffer(GL_ARRAY_BUFFER, vertex_buffers_[attribute]);
      glVertexAttribPointer(attribute, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
      glEnableVertexAttribArray(attribute);
    }
    for (size_t i = 0; i < in.textures.size(); ++i) {
      const orvanta::GlTexture& texture = in.textures[i];
      if (locations_[kBuffer][i] >= 0) {
        // Buffer i uses texture unit i; unused samplers leave their unit untouched.
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(texture.target(), texture.name());
        glUniform1i(locations_[kBuffer][i], static_cast<GLint>(i));
      }
      if (texel_size_locations_[i] >= 0) {
        // e.g. a 64×8 texture gives (0.015625, 0.125).
        glUniform2f(texel_size_locations_[i],
                    static_cast<float>(1.0 / texture.width()),
                    static_cast<float>(1.0 / texture.height()));
      }
    }
    for (size_t i = 0; i < in.floats.size(); ++i) {
      if (locations_[kFloat][i] >= 0) {
        glUniform1f(locations_[kFloat][i], in.floats[i]);
      }
    }
    for (size_t i = 0; i < in.vectors[kFloatArray].size(); ++i) {
      const FloatVector& v = in.vectors[kFloatArray][i];
      if (locations_[kFloatArray][i] >= 0) {
        // The vector's length is the array count, so one float vector fills consecutive array
        // elements.
        glUniform1fv(locations_[kFloatArray][i], v.size(), v.data());
      }
    }
    for (size_t i = 0; i < in.vectors[kVec].size(); ++i) {
      const FloatVector& v = in.vectors[kVec][i];
      const GLint location = locations_[kVec][i];
      if (location < 0) continue;
      // Only lengths 2–4 are set; other lengths are logged and the uniform keeps its last value.
      switch (v.size()) {
        case 4:
          glUniform4fv(location, 1, v.data());
          break;
        case 3:
          glUniform3fv(location, 1, v.data());
          break;
        case 2:
          glUniform2fv(location, 1, v.data());
          break;
        default:
          LOG(ERROR) << "Invalid uniform float vector size: " << v.size()
                     << " for float vector stream id " << i;
      }
    }
    for (size_t i = 0; i < in.vectors[kMat].size(); ++i) {
      const FloatVector& m = in.vectors[kMat][i];
      const GLint location = locations_[kMat][i];
      if (location < 0) continue;
      switch (m.size()) {
        case 16:
          // Transpose is off, so matrices must be given in column-major order with 16, 9 or 4
          // values.
          glUniformMatrix4fv(location, 1, GL_FALSE, m.data());
          break;
        case 9:
          glUniformMatrix3fv(location, 1, GL_FALSE, m.data());
          break;
        case 4:
          glUniformMatrix2fv(location, 1, GL_FALSE, m.data());
          break;
        default:
          LOG(ERROR) << "Invalid uniform float matrix size: " << m.size()
                     << " for float matrix stream id " << i;
      }
    }
    for (size_t i = 0; i < in.bools.size(); ++i) {
      if (locations_[kBool][i] >= 0) {
        glUniform1i(locations_[kBool][i], in.bools[i]);
      }
    }
    if (time_location_ >= 0) {
      // Timestamp value divided by 1,000,000, e.g. 2,500,000 gives 2.5.
      glUniform1f(time_location_,
                  static_cast<float>(timestamp.Value() / 1000000.0));
    }
  }

  static void GlDrawTriangles() {
    glClear(GL_COLOR_BUFFER_BIT);
    // Four strip vertices make two triangles covering the viewport; the clear comes first.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }

  void GlUnbind(const std::vector<orvanta::GlTexture>& textures) {
    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    for (size_t i = 0; i < textures.size(); ++i) {
      // Same condition as in `GlBind`, so only units that were bound get unbound.
      if (locations_[kBuffer][i] < 0) continue;
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(textures[i].target(), 0);
    }
  }

  void GlCleanup() {
    // A zero program means setup never succeeded, so there is nothing to delete.
    if (program_ == 0) return;
    glDeleteProgram(program_);
    program_ = 0;
    glDeleteBuffers(2, vertex_buffers_);
  }

  orvanta::GlCalculatorHelper helper_;
  // Stream ids per kind in tag-index order; `locations_[kind][i]` belongs to `ids_[kind][i]`.
  std::array<std::vector<orvanta::CollectionItemId>, kKindCount> ids_;
  std::array<std::vector<GLint>, kKindCount> locations_;
  // One entry per buffer stream, -1 where the shader has no texel_size uniform.
  std::vector<GLint> texel_size_locations_;
  GLint time_location_ = -1;
  GLuint program_ = 0;
  GLuint vertex_buffers_[2] = {0, 0};
  // -1 means "use the input size"; the values are set from options or the size streams.
  int32_t output_width_ = -1;
  int32_t output_height_ = -1;
  bool has_size_ = false;
  bool has_height_ = false;
  bool has_width_ = false;
  bool passthrough_ = false;
  bool render_to_screen_ = false;
  bool use_input_format_ = false;
  // Used unless the options set a format or ask for the input's format.
  orvanta::GpuBufferFormat output_format_ = orvanta::GpuBufferFormat::kBGRA32;
  bool profiling_ = false;
  // Profiling defaults: 1000 timed draws after 100 warm-up draws.
  int32_t repetitions_ = 1000;
  int32_t skip_starting_frames_ = 100;
};
REGISTER_CALCULATOR(GlShaderCalculator);

}  // namespace kavemi
