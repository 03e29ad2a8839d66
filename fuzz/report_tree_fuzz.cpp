// The report tree loader reads XML from outside (job descriptions, report files sent back): any
// bytes must load into a tree that writes, clones and renders without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/report_tree.h"

namespace {
void visit(qmo::support::cNode& node) {
  if (auto* leaf = dynamic_cast<qmo::support::cLeaf*>(&node)) {
    char16_t buffer[qmo::support::kRenderChars];
    (void)leaf->RenderValueText(buffer);
  }
  for (const auto& child : node.Children()) visit(*child);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tree = qmo::support::load_tree(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tree) return 0;
  visit(*tree);
  const std::string bytes = qmo::support::render_report_file(*tree);
  auto again = qmo::support::load_tree(bytes);
  if (!again || again->GetChildCount() != tree->GetChildCount()) __builtin_trap();
  (void)tree->Clone();
  (void)tree->FindByText(u"x");
  return 0;
}
