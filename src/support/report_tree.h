// The report tree: what the support subsystem learns about the machine and the product, gathered
// into descriptive nodes before it is written out as "xmltree.xml".
//
// Three classes: cNode (a general node, XML element "GeneralNode", kind 1), cFolder (a grouping
// node, "FolderNode", kind 2) and cLeaf (a node with a value, "LeafNode", kind 3). A node owns its
// texts, its value and its children; destroying a node destroys its subtree. The tree holds no lock:
// one thread builds it; a task may fill the value of a leaf appended for it before it started, and
// the tree is written only once every such task has ended.
//
// The XML form. Attributes, in this order: SHORTDESC and FULLDESC (when set), STATUS ("%d", only
// when not 0), then for a leaf with a value DATA (by value type), VALUETYPE and VALUESIZE ("%u").
// Children are child elements in order. Reading matches element and attribute names without regard
// to ASCII case and skips child elements of other names. Texts other than the five entities that
// XML attribute values cannot carry as they stand (line breaks, tabs and other control characters)
// are written as character references, so that a value read back is the value written.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace qmo::support {

// Value types of a leaf; the numbers are written to the XML as VALUETYPE.
enum value_type : uint32_t {
  kNoValue = 0,
  kValueUInt16 = 1,     // 16-bit unsigned; written, never read back
  kValueString = 2,     // UTF-16 with its terminating zero
  kValueStringNoData = 3,  // as 2, but no DATA is written (the value does not survive the XML)
  kValueInt = 4,        // signed integer of 4 bytes (2 or 8 where a collector stores those)
  kValueInt64 = 5,      // signed 64-bit
  kValueBinary = 6,     // bytes, written as Base64
  kValueError = 7,      // a 32-bit Windows error code
  kValueBool = 8,       // 16-bit -1 (true) or 0 (false) in 4 bytes
};

inline constexpr uint32_t kKindNode = 1;
inline constexpr uint32_t kKindFolder = 2;
inline constexpr uint32_t kKindLeaf = 3;

// Capacity of the text rendering of a value and of WriteToFile's error text, in UTF-16 units with
// the terminator.
inline constexpr size_t kRenderChars = 260;
inline constexpr size_t kErrorTextChars = 256;

// Nesting below which LoadFromXml goes no further: deeper elements are left out, so that a hostile
// document cannot exhaust the stack of the recursive load, write and destroy.
inline constexpr int kMaxTreeDepth = 200;

class cNode {
 public:
  cNode() = default;
  explicit cNode(std::u16string_view short_desc);
  virtual ~cNode();
  cNode(const cNode&) = delete;
  cNode& operator=(const cNode&) = delete;

  [[nodiscard]] virtual uint64_t GetChildCount() const { return children_.size(); }
  // Frees both descriptions and deletes every child (a leaf also frees its value).
  virtual void Clear();
  [[nodiscard]] virtual uint32_t GetKind() const { return kKindNode; }
  // A general node (cNode) holding a copy of this node's descriptions, status and subtree, made by
  // writing this node to XML and loading the copy from it. A leaf's own value is not copied.
  [[nodiscard]] std::unique_ptr<cNode> Clone() const;

  // Replaces the content from `element` (see the XML form above). 1, or 0 for an empty element.
  virtual int LoadFromXml(const pugi::xml_node& element);
  // Adds a child element named by the kind under `parent` and writes this node into it. What
  // WriteToXml returns; 0 for an empty parent.
  int AppendToXml(pugi::xml_node parent) const;
  // Writes the attributes and children into `element`. 1 (a leaf without value: 0).
  virtual int WriteToXml(pugi::xml_node element) const;

  // Writes the tree as a UTF-16LE XML file with byte-order mark and declaration. 1 on success, 0 on
  // failure; the XML facility's text ("No error", "Error: unable to open file for writing", "Error:
  // cannot write into file") goes to error_text (kErrorTextChars units) when given. The file appears
  // complete or not at all: a failed write leaves no partial file under the name.
  int WriteToFile(const std::string& path, char16_t* error_text = nullptr) const;

  // Depth-first (node before children) search for the first node whose short description contains
  // `pattern` (case-sensitive); nullptr when none does or pattern is null.
  [[nodiscard]] cNode* FindByText(const char16_t* pattern);
  [[nodiscard]] cNode* FindByText(std::u16string_view pattern);

  // Appends a child and returns it (typed as given).
  template <typename N>
  N* Append(std::unique_ptr<N> child) {
    N* raw = child.get();
    children_.push_back(std::move(child));
    return raw;
  }

  [[nodiscard]] const std::u16string* ShortDesc() const { return has_short_ ? &short_desc_ : nullptr; }
  [[nodiscard]] const std::u16string* FullDesc() const { return has_full_ ? &full_desc_ : nullptr; }
  void SetShortDesc(std::u16string_view text);
  void SetFullDesc(std::u16string_view text);
  [[nodiscard]] int32_t Status() const { return status_; }
  void SetStatus(int32_t status) { status_ = status; }
  [[nodiscard]] const std::vector<std::unique_ptr<cNode>>& Children() const { return children_; }
  [[nodiscard]] cNode* Child(size_t index) const { return index < children_.size() ? children_[index].get() : nullptr; }

 protected:
  // Loading at a nesting depth: LoadAt clears and loads; LoadContent reads the general attributes
  // and the children into the node as it is.
  virtual void LoadAt(const pugi::xml_node& element, int depth);
  void LoadContent(const pugi::xml_node& element, int depth);
  void WriteBase(pugi::xml_node element) const;

 private:
  std::u16string short_desc_;
  std::u16string full_desc_;
  bool has_short_ = false;
  bool has_full_ = false;
  int32_t status_ = -1;
  std::vector<std::unique_ptr<cNode>> children_;
};

class cFolder : public cNode {
 public:
  using cNode::cNode;
  [[nodiscard]] uint32_t GetKind() const override { return kKindFolder; }
};

class cLeaf : public cNode {
 public:
  cLeaf() = default;
  explicit cLeaf(std::u16string_view short_desc) : cNode(short_desc) {}
  // A string leaf (type 2).
  cLeaf(std::u16string_view short_desc, std::u16string_view text);
  // A string leaf (type 2) from 8-bit text: UTF-8, which is what the system's 8-bit texts are here.
  static std::unique_ptr<cLeaf> FromNarrow(std::u16string_view short_desc, std::string_view text);
  // An error-code leaf (type 7, 4 bytes).
  static std::unique_ptr<cLeaf> FromError(std::u16string_view short_desc, uint32_t code);

  void Clear() override;
  [[nodiscard]] uint32_t GetKind() const override { return kKindLeaf; }
  int WriteToXml(pugi::xml_node element) const override;

  // Setting a value replaces the one held.
  void SetString(std::u16string_view text, uint32_t type = kValueString);
  void SetInt32(int32_t value);
  void SetInt16(uint16_t value);                          // type 4, 2 bytes
  void SetInt64AsInt(uint64_t value);                     // type 4, 8 bytes
  void SetInt64(int64_t value);                           // type 5
  void SetUInt16(uint16_t value);                         // type 1
  void SetBinary(std::span<const uint8_t> bytes);         // type 6
  void SetError(uint32_t code);                           // type 7
  void SetBool(bool value);                               // type 8
  // Any type with the bytes as they are held.
  void SetRaw(uint32_t type, std::vector<uint8_t> bytes);
  void ClearValue();

  [[nodiscard]] bool HasValue() const { return has_value_; }
  [[nodiscard]] uint32_t ValueType() const { return value_type_; }
  [[nodiscard]] uint64_t ValueSize() const { return value_.size(); }
  [[nodiscard]] const std::vector<uint8_t>& Value() const { return value_; }
  // The value of a string leaf (types 2 and 3) without its terminator; empty for others.
  [[nodiscard]] std::u16string StringValue() const;
  // The integer of a type 1, 4, 5, 7 or 8 value read with its stored size (signed); 0 otherwise.
  [[nodiscard]] int64_t IntegerValue() const;

  // The text rendering of the value into `buffer` (kRenderChars units, always terminated). 1, or 0
  // for a type without a rendering (1, none, unknown, binary of more than 87 bytes).
  int RenderValueText(char16_t* buffer) const;
  // The same as a string; empty when there is no rendering.
  [[nodiscard]] std::u16string RenderValueText() const;

 protected:
  void LoadAt(const pugi::xml_node& element, int depth) override;

 private:
  std::vector<uint8_t> value_;
  bool has_value_ = false;
  uint32_t value_type_ = kNoValue;
};

// The bytes WriteToFile writes for `node`: byte-order mark, declaration and the tab-indented
// document "Root" holding the node, all UTF-16LE.
[[nodiscard]] std::string render_report_file(const cNode& node);

// The tree as indented text, one node a line ("caption: value" for leaves with a value), down to
// `max_depth` levels below the node (negative: all).
[[nodiscard]] std::string render_tree_text(const cNode& node, int max_depth = -1);

// Creates the node class named by an element ("GeneralNode", "FolderNode", "LeafNode", without regard
// to case); nullptr for any other name.
[[nodiscard]] std::unique_ptr<cNode> node_for_element(std::string_view element_name);

// The tree described by an XML document's bytes (UTF-8, or UTF-16 with a byte-order mark, as the
// report file is written): the first node element below the top element "Root" (or the top element
// itself when it is a node element). nullptr when the text is not well-formed XML or holds no node.
[[nodiscard]] std::unique_ptr<cNode> load_tree(std::string_view xml_bytes);

}  // namespace qmo::support
