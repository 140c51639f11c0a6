/*
 * Tests pin down how Tensor sizes its storage, lays elements out in a 2D texture, and moves data
 * between a CPU copy, a GL buffer and a GL texture. The kCpu, kBuf and kTex flags mirror the
 * tensor's validity bits. TensorGlTest::Reach drives a tensor into a given combination of them
 * through public views, and the state-table tests then take one view and check the bits left
 * behind. Checked read views return a status naming the input where the plain ones end the
 * process. GL work runs inside context_->Run, except CPU reads, which read back on the tensor's
 * own context.
 */
#include "framework/formats/tensor.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "compat/log/log_sink_registry.h"
#include "gmock/gmock.h"
#include "gpu/gl_base.h"
#include "gpu/gl_context.h"
#include "gpu/host_context_for_test.h"
#include "gtest/gtest.h"
#include "util/task/log_lines_for_test.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Short names for the validity bits; a state is their OR, so kCpu | kBuf means both the CPU copy
// and the GL buffer hold current data.
constexpr int kCpu = Tensor::kCpuValid;
constexpr int kBuf = Tensor::kGlBufferValid;
constexpr int kTex = Tensor::kGlTextureValid;

// Iota(3) gives {1, 2, 3}; with the default start every written value is nonzero, so the zero
// padding that a texture adds can be told apart from data.
std::vector<float> Iota(int n, float start = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Copies tensor.bytes() bytes, so `values` must hold at least that much. The view is released on
// return, and per the state table a CPU write leaves only kCpu set.
void WriteCpu(const Tensor& tensor, const std::vector<float>& values) {
  auto view = tensor.GetCpuWriteView();
  std::memcpy(view.buffer<float>(), values.data(), tensor.bytes());
}

// The element count is bytes / 4, so the result is only meaningful for 4-byte element types.
std::vector<float> ReadCpu(const Tensor& tensor) {
  auto view = tensor.GetCpuReadView();
  const float* data = view.buffer<float>();
  return std::vector<float>(data, data + tensor.bytes() / sizeof(float));
}

// Reads a texture's texels through a framebuffer of our own.
std::vector<float> ReadTexture(GLuint texture, int width, int height) {
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                         texture, 0);
  EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GL_FRAMEBUFFER_COMPLETE);
  // Four floats per RGBA texel, prefilled with -1 so that entries the read leaves untouched fail
  // the comparison.
  std::vector<float> texels(static_cast<size_t>(width) * height * 4, -1.0f);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_FLOAT, texels.data());
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  // Restores the default framebuffer so later GL calls in the same Run are unaffected.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  return texels;
}

TEST(TensorTest, ElementSizesAndBytes) {
  struct Case {
    Tensor::ElementType type;
    int size;
  };
  for (const Case& c : std::vector<Case>{
           {Tensor::ElementType::kNone, 0},
           {Tensor::ElementType::kFloat16, 2},
           {Tensor::ElementType::kFloat32, 4},
           {Tensor::ElementType::kUInt8, 1},
           {Tensor::ElementType::kInt8, 1},
           {Tensor::ElementType::kInt32, 4},
           {Tensor::ElementType::kChar, 1},
           {Tensor::ElementType::kBool, 1},
       }) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Tensor tensor(c.type, Tensor::Shape{2, 3});
    EXPECT_EQ(tensor.element_size(), c.size);
    // A 2x3 shape has 6 elements, e.g. kFloat16 gives 12 bytes and kNone gives 0.
    EXPECT_EQ(tensor.bytes(), static_cast<size_t>(6 * c.size));
  }
  // No extents: one element.
  EXPECT_EQ(Tensor(Tensor::ElementType::kFloat32, Tensor::Shape{}).bytes(), 4u);
}

// Counts past 32 bits are exact; a negative extent, or a count whose bytes
// at the widest element type pass 64 bits, gives no element and no byte
// rather than a wrapped size: count and bytes always agree.
TEST(TensorTest, CountsAndBytesIn64Bits) {
  constexpr int kMax = std::numeric_limits<int>::max();
  struct Case {
    std::vector<int> dims;
    int64_t elements;
    size_t float_bytes;
  };
  // Worked cases: 65536 x 65536 is 2^32 elements and 2^34 float bytes. {1<<30, 1<<30, 2} has 2^61
  // elements, but its 2^63 bytes don't fit, so the count is -1 as well. A zero extent gives 0 even
  // beside extents whose product would overflow.
  for (const Case& c : std::vector<Case>{
           {{65536, 65536}, int64_t{1} << 32, size_t{1} << 34},
           {{1, 2048, 2048, 1024}, int64_t{1} << 32, size_t{1} << 34},
           {{1 << 30, 1 << 30}, int64_t{1} << 60, size_t{1} << 62},
           {{1 << 30, 1 << 30, 2}, -1, 0},  // 2^63 bytes
           {{kMax, kMax}, -1, 0},
           {{kMax, kMax, kMax}, -1, 0},
           {{4, -1}, -1, 0},
           {{0, kMax, kMax, kMax}, 0, 0},
           {{kMax, 0}, 0, 0},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.dims));
    const Tensor tensor(Tensor::ElementType::kFloat32, Tensor::Shape(c.dims));
    EXPECT_EQ(tensor.shape().num_elements(), c.elements);
    EXPECT_EQ(tensor.bytes(), c.float_bytes);
  }
}

TEST(TensorTest, MoveTakesEverythingAndLeavesTheShape) {
  Tensor source(Tensor::ElementType::kFloat32, Tensor::Shape{1, 2, 2, 1},
                Tensor::QuantizationParameters(0.5f, 3));
  WriteCpu(source, {1, 2, 3, 4});
  Tensor moved(std::move(source));
  // The moved-from source is read on purpose: it must keep its dims but lose its element type and
  // every valid copy.
  EXPECT_EQ(source.element_type(), Tensor::ElementType::kNone);  // NOLINT
  EXPECT_EQ(source.valid_for_test(), 0);
  EXPECT_THAT(source.shape().dims, ElementsAre(1, 2, 2, 1));
  EXPECT_EQ(moved.element_type(), Tensor::ElementType::kFloat32);
  EXPECT_EQ(moved.quantization_parameters().scale, 0.5f);
  EXPECT_EQ(moved.quantization_parameters().zero_point, 3);
  // The CPU data travels with the move, so the moved tensor reads back what was written to the
  // source.
  EXPECT_THAT(ReadCpu(moved), ElementsAre(1, 2, 3, 4));
}

TEST(TensorTest, ViewsAreExclusiveAcrossThreads) {
  Tensor tensor(Tensor::ElementType::kFloat32, Tensor::Shape{4});
  std::atomic<bool> second_view_taken{false};
  std::thread other;
  {
    auto view = tensor.GetCpuWriteView();
    view.buffer<float>()[0] = 7;
    other = std::thread([&] {
      auto read = tensor.GetCpuReadView();
      second_view_taken = true;
      EXPECT_EQ(read.buffer<float>()[0], 7);
    });
    // The sleep gives the other thread time to reach GetCpuReadView; the flag still being false
    // shows that it waits behind the held write view.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_view_taken.load());
  }
  // The join follows the write view's scope, whose release lets the waiting read proceed and see
  // the 7.
  other.join();
  EXPECT_TRUE(second_view_taken.load());
}

TEST(TensorLayoutTest, FoldsHigherRanksIntoHeight) {
  struct Case {
    std::vector<int> dims;
    int max;
    int width, height;
  };
  // Worked cases: {1,8,8,6} has 6 channels in 2 slices of 4, so width is 8 x 2 = 16 and height is
  // 8. {1,1,20000,4} is 20000 texels, which passes the 16384 limit in one row, so it wraps to
  // width 128 and height ceil(20000 / 128) = 157. {1,1,1,1000000} is 250000 slices, giving 256 by
  // ceil(250000 / 256) = 977.
  for (const Case& c : std::vector<Case>{
           {{1, 256, 256, 1}, 16384, 256, 256},
           {{1, 8, 8, 6}, 16384, 16, 8},
           {{3, 4, 5}, 16384, 8, 3},
           {{10}, 16384, 1, 10},
           {{2, 5}, 16384, 2, 2},
           {{}, 16384, 1, 1},
           {{1, 1, 20000, 4}, 16384, 128, 157},
           {{1, 1, 1, 1000000}, 16384, 256, 977},
           // dims[1] and dims[2] both enter the height.
           {{2, 3, 4, 5, 4}, 16384, 5, 24},
           // No element: one texel.
           {{1, 0, 4, 4}, 16384, 1, 1},
           {{0}, 16384, 1, 1},
           {{1, 1, 0, 4}, 16384, 1, 1},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.dims));
    int width = 0, height = 0;
    ASSERT_TRUE(tensor_internal::LayoutDimensions(Tensor::Shape(c.dims), c.max,
                                                  &width, &height));
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
  int width = 0, height = 0;
  // 4*300*300 channels is 90000 slices, more than the 256 x 256 = 65536 texels a limit of 256
  // allows, so no layout exists.
  EXPECT_FALSE(tensor_internal::LayoutDimensions(
      Tensor::Shape{1, 1, 1, 4 * 300 * 300}, 256, &width, &height));
  // A negative extent has no layout at all, rather than a wrapped one.
  EXPECT_FALSE(tensor_internal::LayoutDimensions(Tensor::Shape{2, -1, 4, 4},
                                                 16384, &width, &height));
}

TEST(TensorLayoutTest, TextureStorageFollowsTheGlVersion) {
  struct Case {
    int major;
    tensor_internal::TextureStorage storage;
  };
  for (const Case& c : std::vector<Case>{
           {2, tensor_internal::TextureStorage::kGles2TexImageFloat},
           {3, tensor_internal::TextureStorage::kImmutableRgba32f},
           {4, tensor_internal::TextureStorage::kImmutableRgba32f},
       }) {
    // Major version 2 takes the GLES2 float path; 3 and above get immutable RGBA32F storage.
    EXPECT_EQ(tensor_internal::TextureStorageForGlVersion(c.major), c.storage)
        << c.major;
  }
}

// Adds to GlContextTestBase, which supplies context_ and host_, helpers that reach a validity
// state through public views only.
class TensorGlTest : public GlContextTestBase {
 protected:
  // Brings `tensor` into the state `valid` through the public views.
  void Reach(const Tensor& tensor, int valid) {
    context_->Run([&] {
      // kBuf alone needs a GL buffer write view: the other branch always starts from a CPU write,
      // which would leave kCpu set as well.
      if (valid == kBuf) {
        tensor.GetOpenGlBufferWriteView();
        return;
      }
      if (valid & kCpu) WriteCpu(tensor, Iota(tensor.shape().num_elements()));
      // Per the state table, a buffer read from kCpu uploads and keeps kCpu, and a texture read
      // then adds kTex.
      if (valid & kBuf) tensor.GetOpenGlBufferReadView();
      if (valid & kTex) tensor.GetOpenGlTexture2dReadView();
    });
    ASSERT_EQ(tensor.valid_for_test(), valid);
  }
};

// The five views the state table covers, in the column order of its rows.
enum class ViewKind { kCpuRead, kCpuWrite, kBufRead, kBufWrite, kTexRead };

// Each view is taken and dropped at once, so only its effect on the validity bits remains.
void TakeView(const Tensor& tensor, ViewKind kind) {
  switch (kind) {
    case ViewKind::kCpuRead:
      tensor.GetCpuReadView();
      break;
    case ViewKind::kCpuWrite:
      tensor.GetCpuWriteView();
      break;
    case ViewKind::kBufRead:
      tensor.GetOpenGlBufferReadView();
      break;
    case ViewKind::kBufWrite:
      tensor.GetOpenGlBufferWriteView();
      break;
    case ViewKind::kTexRead:
      tensor.GetOpenGlTexture2dReadView();
      break;
  }
}

// The checked form of a read view (a write view has none): its status, the
// view released at once.
absl::Status TakeCheckedView(const Tensor& tensor, ViewKind kind) {
  // This name and index make every refusal start "Input tensor 3 cannot be read: ", as the refusal
  // test expects.
  const Tensor::InputName input{"Input tensor", 3};
  switch (kind) {
    case ViewKind::kCpuRead:
      return tensor.GetCpuReadView(input).status();
    case ViewKind::kBufRead:
      return tensor.GetOpenGlBufferReadView(input).status();
    case ViewKind::kTexRead:
      return tensor.GetOpenGlTexture2dReadView(input).status();
    default:
      TakeView(tensor, kind);
      return absl::OkStatus();
  }
}

// Each row is a starting state; each cell is the state after taking one view. For example, kCpu
// with a buffer read becomes kCpu | kBuf. Both write columns leave only their own bit in every
// row.
TEST_F(TensorGlTest, StateTableOfTheViews) {
  const std::vector<ViewKind> views = {ViewKind::kCpuRead, ViewKind::kCpuWrite,
                                       ViewKind::kBufRead, ViewKind::kBufWrite,
                                       ViewKind::kTexRead};
  struct Row {
    int state;
    std::vector<int> after;  // per view; -1 is a fatal cell
  };
  for (const Row& row : std::vector<Row>{
           {0, {-1, kCpu, -1, kBuf, -1}},
           {kCpu, {kCpu, kCpu, kCpu | kBuf, kBuf, kCpu | kTex}},
           {kBuf, {kCpu | kBuf, kCpu, kBuf, kBuf, -1}},
           {kCpu | kBuf, {kCpu | kBuf, kCpu, kCpu | kBuf, kBuf,
                          kCpu | kBuf | kTex}},
           {kCpu | kTex, {kCpu | kTex, kCpu, kCpu | kTex | kBuf, kBuf,
                          kCpu | kTex}},
           {kCpu | kBuf | kTex, {kCpu | kBuf | kTex, kCpu, kCpu | kBuf | kTex,
                                 kBuf, kCpu | kBuf | kTex}},
       }) {
    for (size_t v = 0; v < views.size(); ++v) {
      // Fatal cells end the process; FatalCellsOfTheStateTable covers them.
      if (row.after[v] < 0) continue;
      // The plain and checked forms of each view must leave the same bits.
      for (const bool checked : {false, true}) {
        SCOPED_TRACE(testing::Message() << "state " << row.state << " view "
                                        << v << (checked ? " checked" : ""));
        // A fresh tensor per cell keeps one cell's views from changing the next cell's starting
        // state.
        Tensor tensor(Tensor::ElementType::kFloat32, Tensor::Shape{1, 2, 3, 5});
        Reach(tensor, row.state);
        context_->Run([&] {
          if (checked) {
            EXPECT_TRUE(TakeCheckedView(tensor, views[v]).ok());
          } else {
            TakeView(tensor, views[v]);
          }
        });
        EXPECT_EQ(tensor.valid_for_test(), row.after[v]);
      }
    }
  }
}

TEST_F(TensorGlTest, FatalCellsOfTheStateTable) {
  // The threadsafe style runs each death statement in a freshly started copy of the test binary,
  // which is needed here because a GL context and its threads already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int state;
    ViewKind view;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {0, ViewKind::kCpuRead, "Tensor must be written prior to read from."},
           {0, ViewKind::kBufRead, "Tensor must be written prior to read from."},
           {0, ViewKind::kTexRead, "Tensor must be written prior to read from."},
           {kBuf, ViewKind::kTexRead,
            "Tensor conversion between different GPU backing formats is not "
            "supported yet."},
       }) {
    SCOPED_TRACE(c.message);
    Tensor tensor(Tensor::ElementType::kFloat32, Tensor::Shape{1, 2, 2, 1});
    Reach(tensor, c.state);
    // The view is taken inside Run so that the death comes from the tensor's check, with a GL
    // context current, and its message must match.
    EXPECT_DEATH(context_->Run([&] { TakeView(tensor, c.view); }), c.message);
  }
}

// What an upstream node decides ends the process through the plain read
// views; the checked ones refuse it naming the input, and free the lock.
TEST_F(TensorGlTest, CheckedReadViewsRefuseNamingTheInput) {
  struct Case {
    const char* what;
    Tensor::ElementType type;
    std::vector<int> dims;
    std::function<void(const Tensor&)> make;  // run in the GL context
    ViewKind view;
    absl::StatusCode code;
    const char* reason;
  };
  const auto never_written = [](const Tensor&) {};
  const auto on_cpu = [](const Tensor& t) { t.GetCpuWriteView(); };
  const auto in_gl_buffer = [](const Tensor& t) {
    t.GetOpenGlBufferWriteView();
  };
  // The read-back cannot map a buffer that is gone.
  const auto buffer_lost = [](const Tensor& t) {
    // The tensor still counts its GL buffer as valid after the write view ends; deleting the
    // buffer under it makes the later read-back fail.
    const GLuint name = t.GetOpenGlBufferWriteView().name();
    glDeleteBuffers(1, &name);
  };
  const char* const kNotWritten = "Tensor must be written prior to read from.";
  const auto kFloat = Tensor::ElementType::kFloat32;
  const auto kInvalid = absl::StatusCode::kInvalidArgument;
  for (const Case& c : std::vector<Case>{
           {"never written, CPU", kFloat, {1, 2, 2, 1}, never_written,
            ViewKind::kCpuRead, kInvalid, kNotWritten},
           {"never written, GL buffer", kFloat, {1, 2, 2, 1}, never_written,
            ViewKind::kBufRead, kInvalid, kNotWritten},
           {"never written, texture", kFloat, {1, 2, 2, 1}, never_written,
            ViewKind::kTexRead, kInvalid, kNotWritten},
           {"GL buffer to texture", kFloat, {1, 2, 2, 1}, in_gl_buffer,
            ViewKind::kTexRead, kInvalid,
            "Tensor conversion between different GPU backing formats is not "
            "supported yet."},
           {"bytes as a texture", Tensor::ElementType::kUInt8, {1, 2, 2, 4},
            on_cpu, ViewKind::kTexRead, kInvalid,
            "OpenGL texture views need a float32 tensor, not element type 3"},
           {"no texture layout", kFloat, {1, -1, 2, 1}, on_cpu,
            ViewKind::kTexRead, kInvalid,
            "The tensor can't fit into OpenGL Texture2D View."},
           {"failed read-back", kFloat, {4}, buffer_lost, ViewKind::kCpuRead,
            absl::StatusCode::kInternal,
            "ReadBackGpuToCpu failed: glMapBufferRange failed: 0x"},
       }) {
    SCOPED_TRACE(c.what);
    Tensor tensor(c.type, Tensor::Shape(c.dims));
    context_->Run([&] { c.make(tensor); });
    absl::Status status;
    // A CPU read reads back on the tensor's own context.
    if (c.view == ViewKind::kCpuRead) {
      status = TakeCheckedView(tensor, c.view);
    } else {
      context_->Run([&] { status = TakeCheckedView(tensor, c.view); });
    }
    EXPECT_EQ(status.code(), c.code);
    // StartsWith is used because the read-back failure ends with a GL error code that varies.
    EXPECT_THAT(std::string(status.message()),
                testing::StartsWith(absl::StrCat("Input tensor 3 cannot be "
                                                 "read: ",
                                                 c.reason)));
    // Would wait forever for a lock the refusal kept.
    tensor.GetCpuWriteView();
  }
}

TEST_F(TensorGlTest, RefusesMisuseFatally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A uint8 tensor written on the CPU has a valid copy, so only its element type can stop the
  // texture view.
  Tensor bytes(Tensor::ElementType::kUInt8, Tensor::Shape{1, 2, 2, 4});
  bytes.GetCpuWriteView();
  EXPECT_DEATH(context_->Run([&] { bytes.GetOpenGlTexture2dReadView(); }),
               "float32");
  Tensor floats(Tensor::ElementType::kFloat32, Tensor::Shape{4});
  // Taken outside context_->Run, so no GL context is bound on this thread.
  EXPECT_DEATH(floats.GetOpenGlBufferWriteView(),
               "GlContext is not bound to the thread.");
  EXPECT_DEATH(context_->Run([] {
                 int w, h;
                 // The 2^29 channels are 2^27 slices per position, and the height folds 4 of them:
                 // 2^29 texels, twice the 16384^2 = 2^28 that fit.
                 Tensor::OpenGlTexture2dView::GetLayoutDimensions(
                     Tensor::Shape{4, 1, 1, 1 << 29}, &w, &h);
               }),
               "The tensor can't fit into OpenGL Texture2D View.");
}

TEST_F(TensorGlTest, LayoutOnThisGl) {
  struct Case {
    std::vector<int> dims;
    int width, height;
  };
  // GetLayoutDimensions takes its limit from the current context, so it runs inside Run; the cases
  // repeat those of the pure layout test at max 16384.
  context_->Run([&] {
    GLint max_texture = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
    ASSERT_EQ(max_texture, 16384) << "the cases below assume llvmpipe's limit";
    for (const Case& c : std::vector<Case>{
             {{1, 256, 256, 1}, 256, 256},
             {{1, 8, 8, 6}, 16, 8},
             {{1, 1, 20000, 4}, 128, 157},
             {{1, 1, 1, 1000000}, 256, 977},
         }) {
      SCOPED_TRACE(testing::PrintToString(c.dims));
      int width = 0, height = 0;
      Tensor::OpenGlTexture2dView::GetLayoutDimensions(Tensor::Shape(c.dims),
                                                       &width, &height);
      EXPECT_EQ(width, c.width);
      EXPECT_EQ(height, c.height);
    }
  });
}

TEST_F(TensorGlTest, GlBufferWriteThenCpuReadReadsBack) {
  // Two channels fit in one slice, so the layout is width 1 by height 3.
  Tensor tensor(Tensor::ElementType::kFloat32, Tensor::Shape{1, 3, 1, 2});
  const std::vector<float> values = {0.5f, -1, 2, 3.25f, 4, 1e6f};
  context_->Run([&] {
    auto view = tensor.GetOpenGlBufferWriteView();
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, view.name());
    // The write view gives a buffer name; filling it through GL makes only kBuf valid.
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, tensor.bytes(), values.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  });
  // No context is current here: the read-back runs on the tensor's context.
  ASSERT_FALSE(GlContext::IsAnyContextCurrent());
  EXPECT_THAT(ReadCpu(tensor), ElementsAreArray(values));
  EXPECT_EQ(tensor.valid_for_test(), kCpu | kBuf);
  // The texture now fills from the current CPU copy.
  context_->Run([&] {
    auto view = tensor.GetOpenGlTexture2dReadView();
    std::vector<float> texels = ReadTexture(view.name(), 1, 3);
    // Each texel holds the position's two channels followed by two zeros of padding.
    EXPECT_THAT(texels, ElementsAre(0.5f, -1, 0, 0, 2, 3.25f, 0, 0, 4, 1e6f,
                                    0, 0));
  });
  EXPECT_EQ(tensor.valid_for_test(), kCpu | kBuf | kTex);
}

TEST_F(TensorGlTest, CpuWriteThenTextureReadFollowsTheLayout) {
  // D = 6: two slices per position, channels 6 and 7 zero.
  Tensor tensor(Tensor::ElementType::kFloat32, Tensor::Shape{1, 2, 2, 6});
  WriteCpu(tensor, Iota(24));
  context_->Run([&] {
    auto view = tensor.GetOpenGlTexture2dReadView();
    int width = 0, height = 0;
    Tensor::OpenGlTexture2dView::GetLayoutDimensions(tensor.shape(), &width,
                                                     &height);
    // Two positions per row times two slices each gives width 4; two rows give height 2.
    ASSERT_EQ(width, 4);
    ASSERT_EQ(height, 2);
    std::vector<float> texels = ReadTexture(view.name(), width, height);
    std::vector<float> expected;
    for (int position = 0; position < 4; ++position) {
      for (int channel = 0; channel < 8; ++channel) {
        // Position p, channel c holds 1 + 6p + c because Iota started at 1; channels 6 and 7 are
        // padding.
        expected.push_back(channel < 6 ? 1 + position * 6 + channel : 0);
      }
    }
    EXPECT_THAT(texels, ElementsAreArray(expected));
  });
}

TEST_F(TensorGlTest, CpuWriteThenGlBufferReadUploads) {
  // Int32 data goes to the buffer byte for byte, with no slice padding, so 5 x 4 bytes are mapped.
  Tensor tensor(Tensor::ElementType::kInt32, Tensor::Shape{5});
  {
    auto view = tensor.GetCpuWriteView();
    for (int i = 0; i < 5; ++i) view.buffer<int32_t>()[i] = i * i;
  }
  context_->Run([&] {
    auto view = tensor.GetOpenGlBufferReadView();
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, view.name());
    const void* mapped = glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0,
                                          tensor.bytes(), GL_MAP_READ_BIT);
    ASSERT_NE(mapped, nullptr);
    std::vector<int32_t> got(5);
    std::memcpy(got.data(), mapped, tensor.bytes());
    glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    EXPECT_THAT(got, ElementsAre(0, 1, 4, 9, 16));
  });
}

TEST_F(TensorGlTest, ForeignContextWarnsOnce) {
  // A second context built on the same host context, on which the tensor's buffer is read.
  auto other = GlContext::Create(host_.context(), true);
  ASSERT_TRUE(other.ok()) << other.status();
  std::string file = __FILE__;
  // The sink is given the tensor's own source file, whose path is this file's with "_test.cc"
  // swapped for ".cc".
  file.replace(file.rfind("_test.cc"), 8, ".cc");
  util::LogLineSink sink(file);
  absl::AddLogSink(&sink);
  Tensor tensor(Tensor::ElementType::kFloat32, Tensor::Shape{4});
  context_->Run([&] { tensor.GetOpenGlBufferWriteView(); });
  // Three reads on the foreign context must log the warning once, not three times.
  for (int i = 0; i < 3; ++i) {
    (*other)->Run([&] { tensor.GetOpenGlBufferReadView(); });
  }
  // The owning context itself never warns.
  context_->Run([&] { tensor.GetOpenGlBufferReadView(); });
  absl::RemoveLogSink(&sink);
  std::vector<util::LogLine> lines = sink.Take();
  // One line in all shows the warning is given once per tensor.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "Tensor::GetOpenGlBufferReadView is not executed on the same GL "
            "context where GL buffer was created. Note that Tensor has limited "
            "synchronization support when sharing OpenGl objects between "
            "multiple OpenGL contexts.");
  (*other)->Run([] {});
}

TEST(TensorSpanTest, PointsAtTheVectorInOrder) {
  std::vector<Tensor> tensors;
  tensors.emplace_back(Tensor::ElementType::kFloat32, Tensor::Shape{1});
  tensors.emplace_back(Tensor::ElementType::kInt32, Tensor::Shape{2});
  // The span holds pointers into the vector's own elements, in the vector's order.
  TensorSpan span = MakeTensorSpan(tensors);
  ASSERT_EQ(span.size(), 2u);
  EXPECT_EQ(span[0], &tensors[0]);
  EXPECT_EQ(span[1], &tensors[1]);
  // The WebGPU path is reported unavailable in this build.
  EXPECT_FALSE(IsWebGpuAvailable());
}

}  // namespace
}  // namespace orvanta
