/*
 * Renames a generated shader's parameters and objects with a caller-supplied function, both in
 * their lists and in every placeholder of the source. Rename first builds old-to-new name tables,
 * then makes one TextPreprocessor pass whose handlers are asked in order. Inplace-update blocks
 * are copied, parameter blocks renamed, object element blocks renamed, and any other block is
 * kept. Each renamed block is written back as a placeholder carrying the new name, for the later
 * variable and object passes.
 */
#include "delegates/gpu/vulkan/compiler/rename.h"

#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "delegates/gpu/vulkan/compiler/object_accessor.h"
#include "delegates/gpu/vulkan/compiler/preprocessor.h"
#include "delegates/gpu/vulkan/compiler/variable_accessor.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// Old name to new name. Only names are kept: a placeholder's rewrite needs
// nothing else, and objects may carry large constant data.
using NameTable = absl::flat_hash_map<std::string, std::string>;

// Renames parameter placeholders, keeping their index and field.
class VariableRewriter : public InlineRewrite {
 public:
  explicit VariableRewriter(const NameTable* names) : names_(names) {}

  // Rebuilds the block as "$" + new name, then the index re-wrapped in brackets only when Parse
  // found one, then the field exactly as Parse returned it, then "$".
  RewriteResult Rewrite(absl::string_view input, std::string* output) final {
    const variable_accessor_internal::ParsedReference reference =
        variable_accessor_internal::Parse(input);
    // A block that Parse cannot read fails the whole rename, before the object handler sees it.
    if (reference.name.empty()) {
      output->append("INVALID_SYNTAX");
      return RewriteResult::kFailed;
    }
    const auto it = names_->find(reference.name);
    // A name outside the table is declined, so the object handler gets the block next.
    if (it == names_->end()) return RewriteResult::kUnrecognized;
    absl::StrAppend(output, "$", it->second);
    if (!reference.index.empty()) {
      absl::StrAppend(output, "[", reference.index, "]");
    }
    absl::StrAppend(output, reference.field, "$");
    return RewriteResult::kRewritten;
  }

 private:
  const NameTable* const names_;
};

// Renames object element placeholders, reads and writes.
class ObjectRewriter : public InlineRewrite {
 public:
  explicit ObjectRewriter(const NameTable* names) : names_(names) {}

  // Turns "obj[x, y] = v", with obj renamed n_obj, into "$n_obj[x, y] = v$". The indices are
  // rejoined with "," and keep their own spaces, empty ones are dropped, and the location and
  // value lose their outer spaces.
  RewriteResult Rewrite(absl::string_view input, std::string* output) final {
    absl::string_view location;
    absl::string_view value;
    // An inside that is empty or white space only is declined.
    if (!object_accessor_internal::SplitAccess(input, &location, &value)) {
      return RewriteResult::kUnrecognized;
    }
    const object_accessor_internal::ParsedElement element =
        object_accessor_internal::ParseElement(location);
    // Any block without element form reaches this point, such as a parameter name missing from the
    // table, and it fails the rename.
    if (element.name.empty()) {
      output->append("UNABLE_TO_PARSE_INDEXED_ELEMENT");
      return RewriteResult::kFailed;
    }
    const auto it = names_->find(element.name);
    if (it == names_->end()) return RewriteResult::kUnrecognized;
    absl::StrAppend(output, "$", it->second, "[",
                    absl::StrJoin(element.indices, ","));
    if (value.empty()) {
      output->append("]$");
    } else {
      absl::StrAppend(output, "] = ", value, "$");
    }
    return RewriteResult::kRewritten;
  }

 private:
  const NameTable* const names_;
};

// Copies inplace-update elements through: they name a value, not a
// parameter or object, and must survive for a later fusion.
class InplaceUpdatePassThrough : public InlineRewrite {
 public:
  // Added first, so these blocks are never parsed as parameters or objects.
  RewriteResult Rewrite(absl::string_view input, std::string* output) final {
    if (!absl::StartsWith(input, "inplace_update:")) {
      return RewriteResult::kUnrecognized;
    }
    absl::StrAppend(output, "$", input, "$");
    return RewriteResult::kRewritten;
  }
};

}  // namespace

absl::Status Rename(const NameFunctionT& name_function, GeneratedCode* code) {
  NameTable variable_names;
  for (Variable& parameter : code->parameters) {
    // std::exchange stores the new name in the parameter and hands back the old one, which keys
    // the table.
    std::string old_name =
        std::exchange(parameter.name, name_function(parameter.name));
    // Two parameters with the same old name end the rename with an error.
    if (!variable_names.try_emplace(std::move(old_name), parameter.name)
             .second) {
      return absl::InternalError("Variable name already exists");
    }
  }
  NameTable object_names;
  // The new object names wait here and are written to the list only after the source rewrite
  // succeeds, so a failure leaves the object names as they were.
  std::vector<std::string> new_object_names;
  new_object_names.reserve(code->objects.size());
  for (const auto& [name, object] : code->objects) {
    new_object_names.push_back(name_function(name));
    if (!object_names.try_emplace(name, new_object_names.back()).second) {
      return absl::InternalError("Object name already exists");
    }
  }
  VariableRewriter variable_rewriter(&variable_names);
  ObjectRewriter object_rewriter(&object_names);
  InplaceUpdatePassThrough inplace_updates;
  // Unmatched blocks are kept, so placeholders of names in neither table reach the handlers' later
  // checks or pass through.
  TextPreprocessor preprocessor('$', /*keep_unmatched=*/true);
  preprocessor.AddRewrite(&inplace_updates);
  preprocessor.AddRewrite(&variable_rewriter);
  preprocessor.AddRewrite(&object_rewriter);
  if (absl::Status status =
          preprocessor.Rewrite(code->source_code, &code->source_code);
      !status.ok()) {
    return status;
  }
  // The lists keep their order; only the names change.
  for (size_t i = 0; i < code->objects.size(); ++i) {
    code->objects[i].first = std::move(new_object_names[i]);
  }
  return absl::OkStatus();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
