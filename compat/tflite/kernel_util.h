/*
 * Provides small inline accessors for kernels working on the runtime's C tensor and node
 * structures. Only GetInput, GetOutput and GetTensorData check their arguments; the size helpers
 * read the arrays as given.
 */
#ifndef COMPAT_TFLITE_KERNEL_UTIL_H_
#define COMPAT_TFLITE_KERNEL_UTIL_H_

// Small accessors for kernels written against the runtime's C structures.

#include "compat/tflite/c_api.h"

namespace tflite {

// No check is made: a null tensor or dims, or an out-of-range dim, is not caught.
inline int NumDimensions(const TfLiteTensor* t) { return t->dims->size; }
inline int SizeOfDimension(const TfLiteTensor* t, int dim) {
  return t->dims->data[dim];
}
inline int NumInputs(const TfLiteNode* node) { return node->inputs->size; }
inline int NumOutputs(const TfLiteNode* node) { return node->outputs->size; }

// Null when the index is out of range or names an optional, absent tensor.
inline const TfLiteTensor* GetInput(const TfLiteContext* context,
                                    const TfLiteNode* node, int index) {
  if (index < 0 || index >= node->inputs->size) return nullptr;
  const int tensor_index = node->inputs->data[index];
  // A negative index in the node's list marks an absent optional tensor.
  if (tensor_index < 0) return nullptr;
  return &context->tensors[tensor_index];
}
inline TfLiteTensor* GetOutput(TfLiteContext* context, const TfLiteNode* node,
                               int index) {
  if (index < 0 || index >= node->outputs->size) return nullptr;
  const int tensor_index = node->outputs->data[index];
  if (tensor_index < 0) return nullptr;
  return &context->tensors[tensor_index];
}

template <typename T>
T* GetTensorData(TfLiteTensor* t) {
  // The raw buffer is reinterpreted without checking the tensor's type against T.
  return t != nullptr ? reinterpret_cast<T*>(t->data.raw) : nullptr;
}
template <typename T>
const T* GetTensorData(const TfLiteTensor* t) {
  return t != nullptr ? reinterpret_cast<const T*>(t->data.raw) : nullptr;
}

}  // namespace tflite

#endif  // COMPAT_TFLITE_KERNEL_UTIL_H_
