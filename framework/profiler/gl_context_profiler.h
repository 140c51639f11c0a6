#ifndef FRAMEWORK_PROFILER_GL_CONTEXT_PROFILER_H_
#define FRAMEWORK_PROFILER_GL_CONTEXT_PROFILER_H_

namespace orvanta {

// Times the GL work of one GL context for the graph profiler. GPU timing is
// not available yet, so the graph profiler makes none.
class GlContextProfiler {
 public:
  virtual ~GlContextProfiler() = default;
};

}  // namespace orvanta

#endif  // FRAMEWORK_PROFILER_GL_CONTEXT_PROFILER_H_
