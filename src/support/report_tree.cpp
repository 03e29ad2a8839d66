/*
 * Loads report nodes from XML elements, writes them back, and renders a tree either as a UTF-16LE
 * report file or as indented text. Loading goes through the virtual LoadAt: each class first reads
 * its own part (a leaf reads its value), then LoadContent reads the shared attributes and creates
 * children by element name. Writing goes through the virtual WriteToXml, which always starts with
 * WriteBase. The report file is built as a pugixml document and walked twice by the same renderer:
 * once to count UTF-16 units, then to write exactly that many into a buffer sized for them.
 */
#include "support/report_tree.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "sys/text/base64.h"
#include "sys/text/case_fold.h"
#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/text/utf.h"

namespace qmo::support {

namespace {

// Attribute names as they are written. Reading matches them without regard to ASCII case through
// find_attribute, so "shortdesc" also loads.
constexpr char kShortDesc[] = "SHORTDESC";
constexpr char kFullDesc[] = "FULLDESC";
constexpr char kStatus[] = "STATUS";
constexpr char kData[] = "DATA";
constexpr char kValueTypeName[] = "VALUETYPE";
constexpr char kValueSizeName[] = "VALUESIZE";

// The texts WriteToFile copies into the caller's error_text buffer.
constexpr char16_t kNoError[] = u"No error";
constexpr char16_t kOpenFailed[] = u"Error: unable to open file for writing";
constexpr char16_t kWriteFailed[] = u"Error: cannot write into file";

// The inverse of node_for_element. Any kind other than 2 or 3 is written as "GeneralNode".
const char* element_name(uint32_t kind) {
  switch (kind) {
    case kKindFolder: return "FolderNode";
    case kKindLeaf: return "LeafNode";
    default: return "GeneralNode";
  }
}

// The attribute of that name, compared without regard to ASCII case.
pugi::xml_attribute find_attribute(const pugi::xml_node& element, std::string_view name) {
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    if (sys::equals_ascii_nocase(a.name(), name)) return a;
  }
  return {};
}

// "%d" / "%u" as sscanf reads them: blanks, a sign, digits; what cannot be read gives 0.
int64_t scan_integer(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f') ++text;
  bool negative = false;
  // The sign is consumed once and applied at the end. For example, " -42x" skips the blank, reads
  // 42, stops at 'x' and returns -42.
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<uint64_t>(*text - '0');
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// 24 bytes hold any 64-bit decimal, since the longest, INT64_MIN, needs 20 characters.
std::string decimal(int64_t v) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
std::string decimal_u(uint64_t v) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Truncates to capacity - 1 units and always terminates. With capacity 4, "No error" becomes "No "
// followed by a zero. A null buffer or zero capacity leaves everything untouched.
void copy_text(char16_t* buffer, size_t capacity, std::u16string_view text) {
  if (!buffer || capacity == 0) return;
  const size_t n = std::min(text.size(), capacity - 1);
  text.copy(buffer, n);
  buffer[n] = 0;
}

// UTF-16LE with a two-byte terminator: u"ab" becomes 61 00 62 00 00 00. This is why a string's
// VALUESIZE counts the terminator.
std::vector<uint8_t> string_bytes(std::u16string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 2 + 2);
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// The value's bytes in host order, as many as sizeof(T). This size is what IntegerValue later
// dispatches on.
template <typename T>
std::vector<uint8_t> int_bytes(T value) {
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// --- rendering the document as UTF-16LE -------------------------------------------------------

// The two passes share one walk: the counting sink measures, the writing sink fills the buffer the
// measure allowed for.
struct counting_sink {
  // Counts UTF-16 units only; render_report_file turns the count into bytes by doubling it.
  size_t units = 0;
  void put(char16_t) { ++units; }
};
// Writes each unit little-endian through `out`. The buffer must already hold two bytes for every
// unit put.
struct writing_sink {
  char* out;
  void put(char16_t c) {
    *out++ = static_cast<char>(c & 0xFF);
    *out++ = static_cast<char>(c >> 8);
  }
};

template <typename Sink>
void put_ascii(Sink& sink, std::string_view text) {
  for (char c : text) sink.put(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

// Whether XML 1.0 allows the code unit in a document at all (neither raw nor as a reference):
// tab, line feed and carriage return of the C0 controls, and neither U+FFFE nor U+FFFF. Surrogates
// are checked in pairs by the caller.
bool xml_allows(char16_t c) {
  // Only tab, line feed and carriage return pass below U+0020. Every other C0 control is turned
  // into U+FFFD by put_escaped.
  if (c < 0x20) return c == u'\t' || c == u'\n' || c == u'\r';
  return c != 0xFFFE && c != 0xFFFF;
}

template <typename Sink>
void put_escaped(Sink& sink, std::string_view utf8) {
  const std::u16string text = sys::utf8_to_utf16(utf8);
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    // Names of processes and files are anybody's to choose. A character no XML 1.0 reader accepts
    // would make the whole report unreadable, so it is written as the replacement character.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      sink.put(c);
      sink.put(text[++i]);
      continue;
    }
    // A lone surrogate or a disallowed unit such as U+0001 becomes U+FFFD before escaping.
    if ((c >= 0xD800 && c <= 0xDFFF) || !xml_allows(c)) c = 0xFFFD;
    switch (c) {
      case u'&': put_ascii(sink, "&amp;"); break;
      case u'<': put_ascii(sink, "&lt;"); break;
      case u'>': put_ascii(sink, "&gt;"); break;
      case u'"': put_ascii(sink, "&quot;"); break;
      case u'\'': put_ascii(sink, "&apos;"); break;
      default:
        // Only tab, line feed and carriage return get here, as "&#9;", "&#10;" and "&#13;".
        if (c < 0x20) {
          // A reader normalises raw line breaks and tabs in attribute values to blanks.
          put_ascii(sink, "&#");
          put_ascii(sink, decimal(c));
          sink.put(u';');
        } else {
          sink.put(c);
        }
    }
  }
}

template <typename Sink>
void render(Sink& sink, const pugi::xml_node& node, int depth) {
  // One tab of indentation per nesting level; the top element has none.
  for (int i = 0; i < depth; ++i) sink.put(u'\t');
  sink.put(u'<');
  put_escaped(sink, node.name());
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    sink.put(u' ');
    put_escaped(sink, a.name());
    put_ascii(sink, "=\"");
    put_escaped(sink, a.value());
    sink.put(u'"');
  }
  pugi::xml_node child = node.first_child();
  // A node with no child nodes of any kind closes itself. One with only text children still gets
  // an open and a close tag with nothing between them.
  if (!child) {
    put_ascii(sink, " />\n");
    return;
  }
  put_ascii(sink, ">\n");
  for (; child; child = child.next_sibling()) {
    // Only element children are rendered; text and comment nodes are dropped.
    if (child.type() == pugi::node_element) render(sink, child, depth + 1);
  }
  for (int i = 0; i < depth; ++i) sink.put(u'\t');
  put_ascii(sink, "</");
  put_escaped(sink, node.name());
  put_ascii(sink, ">\n");
}

// The bytes FF FE mark the file as little-endian UTF-16.
constexpr std::string_view kBom = "\xFF\xFE";
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-16\"?>\n";

}  // namespace

// --- cNode ----------------------------------------------------------------------------------------

cNode::cNode(std::u16string_view short_desc) { SetShortDesc(short_desc); }

cNode::~cNode() = default;

// status_ is left as it is. LoadContent sets it afterwards in every load.
void cNode::Clear() {
  short_desc_.clear();
  full_desc_.clear();
  has_short_ = has_full_ = false;
  children_.clear();
}

void cNode::SetShortDesc(std::u16string_view text) {
  short_desc_.assign(text);
  has_short_ = true;
}

void cNode::SetFullDesc(std::u16string_view text) {
  full_desc_.assign(text);
  has_full_ = true;
}

// The copy is always a plain cNode, so the root's own leaf value is ignored. Children are
// recreated by element name and keep their kind and whatever value their XML carries; types 1 and
// 3 do not come back.
std::unique_ptr<cNode> cNode::Clone() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Root");
  WriteToXml(root);
  auto copy = std::make_unique<cNode>();
  copy->LoadFromXml(root);
  return copy;
}

// LoadAt is virtual, so a cLeaf reads its value here as well.
int cNode::LoadFromXml(const pugi::xml_node& element) {
  if (!element) return 0;
  LoadAt(element, 0);
  return 1;
}

void cNode::LoadAt(const pugi::xml_node& element, int depth) {
  Clear();
  LoadContent(element, depth);
}

void cNode::LoadContent(const pugi::xml_node& element, int depth) {
  if (auto a = find_attribute(element, kFullDesc)) SetFullDesc(sys::utf8_to_utf16(a.value()));
  if (auto a = find_attribute(element, kShortDesc)) SetShortDesc(sys::utf8_to_utf16(a.value()));
  const pugi::xml_attribute status = find_attribute(element, kStatus);
  // A missing STATUS reads as 0, matching the writer, which leaves out 0. A fresh node's -1 is
  // written as "-1" and reads back as -1.
  status_ = status ? static_cast<int32_t>(scan_integer(status.value())) : 0;
  // The top element is depth 0. Children of an element at depth 200 are skipped, so at most 201
  // levels are loaded.
  if (depth >= kMaxTreeDepth) return;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::unique_ptr<cNode> node = node_for_element(child.name());
    // Child elements with other names are skipped, together with their subtrees.
    if (!node) continue;
    node->LoadAt(child, depth + 1);
    children_.push_back(std::move(node));
  }
}

int cNode::AppendToXml(pugi::xml_node parent) const {
  if (!parent) return 0;
  return WriteToXml(parent.append_child(element_name(GetKind())));
}

void cNode::WriteBase(pugi::xml_node element) const {
  if (has_short_) element.append_attribute(kShortDesc).set_value(sys::utf16_to_utf8(short_desc_).c_str());
  if (has_full_) element.append_attribute(kFullDesc).set_value(sys::utf16_to_utf8(full_desc_).c_str());
  // Status 0 is left out. Every child is written in order through its own virtual WriteToXml.
  if (status_ != 0) element.append_attribute(kStatus).set_value(decimal(status_).c_str());
  for (const auto& child : children_) child->AppendToXml(element);
}

int cNode::WriteToXml(pugi::xml_node element) const {
  WriteBase(element);
  return 1;
}

std::string render_report_file(const cNode& node) {
  pugi::xml_document doc;
  // The node is wrapped in a "Root" element, which load_tree looks below when reading the file
  // back.
  node.AppendToXml(doc.append_child("Root"));
  const pugi::xml_node top = doc.first_child();

  counting_sink measure;
  render(measure, top, 0);
  std::string bytes;
  // BOM of 2 bytes, plus the ASCII declaration at 2 bytes a character, plus 2 bytes per counted
  // unit. A "<Root />\n" document counts 9 units, giving 2 + 2·41 + 18 bytes.
  bytes.resize(kBom.size() + kDeclaration.size() * 2 + measure.units * 2);
  // The BOM is copied as raw bytes; the declaration and document are then widened unit by unit.
  char* out = std::copy(kBom.begin(), kBom.end(), bytes.data());
  writing_sink writer{out};
  put_ascii(writer, kDeclaration);
  render(writer, top, 0);
  return bytes;
}

int cNode::WriteToFile(const std::string& path, char16_t* error_text) const {
  const std::string bytes = render_report_file(*this);
  // The report goes into the package as soon as it is written; a half-written one must not be
  // taken for the report, so it is written beside its name and renamed when complete.
  sys::pending_file file;
  if (file.open(path, sys::unwritable_file::refuse) != 0) {
    copy_text(error_text, kErrorTextChars, kOpenFailed);
    return 0;
  }
  if (file.write(bytes) != 0 || file.commit() != 0) {
    copy_text(error_text, kErrorTextChars, kWriteFailed);
    return 0;
  }
  copy_text(error_text, kErrorTextChars, kNoError);
  return 1;
}

cNode* cNode::FindByText(const char16_t* pattern) {
  if (!pattern) return nullptr;
  return FindByText(std::u16string_view(pattern));
}

// An empty pattern matches the first node that has a short description, because find of an empty
// view returns 0.
cNode* cNode::FindByText(std::u16string_view pattern) {
  if (has_short_ && short_desc_.find(pattern) != std::u16string::npos) return this;
  for (const auto& child : children_) {
    if (cNode* hit = child->FindByText(pattern)) return hit;
  }
  return nullptr;
}

namespace {
// Captions and values come from names anybody may choose: control characters (C0, DEL, C1) are
// shown as "\xNN" / "\u00NN", so that a name cannot forge lines of the tree or drive a terminal.
// Line feeds of a value are kept when `keep_line_feeds` (they become indented continuation lines).
std::string visible(std::string_view utf8, bool keep_line_feeds) {
  std::string out;
  char hex[8];
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if ((b < 0x20 && !(keep_line_feeds && b == '\n')) || b == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else if (b == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(utf8[++i]));
      out += hex;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

void tree_text(const cNode& node, int depth, int max_depth, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  // Two blanks of indentation per level. A node without a short description shows "(no caption)".
  out += node.ShortDesc() ? visible(sys::utf16_to_utf8(*node.ShortDesc()), false) : std::string("(no caption)");
  if (const auto* leaf = dynamic_cast<const cLeaf*>(&node); leaf && leaf->HasValue()) {
    std::string value = sys::utf16_to_utf8(leaf->RenderValueText());
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    // A carriage return before a line feed is part of the line end, not a character to show.
    for (size_t at = value.find("\r\n"); at != std::string::npos; at = value.find("\r\n", at)) value.erase(at, 1);
    value = visible(value, true);
    // Continuation lines of a multi-line value stay under their node.
    const std::string indent = "\n" + std::string(static_cast<size_t>(depth) * 2 + 4, ' ');
    // The search resumes after the inserted indent, so the line feed it starts with is not
    // replaced again.
    for (size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at + indent.size()))
      value.replace(at, 1, indent);
    out += ": " + value;
  }
  out += '\n';
  // A node at max_depth is printed without its children. With max_depth 0 only the given node
  // appears.
  if (max_depth >= 0 && depth >= max_depth) return;
  for (const auto& child : node.Children()) tree_text(*child, depth + 1, max_depth, out);
}
}  // namespace

std::string render_tree_text(const cNode& node, int max_depth) {
  std::string out;
  tree_text(node, 0, max_depth, out);
  return out;
}

std::unique_ptr<cNode> node_for_element(std::string_view name) {
  if (sys::equals_ascii_nocase(name, "GeneralNode")) return std::make_unique<cNode>();
  if (sys::equals_ascii_nocase(name, "FolderNode")) return std::make_unique<cFolder>();
  if (sys::equals_ascii_nocase(name, "LeafNode")) return std::make_unique<cLeaf>();
  return nullptr;
}

std::unique_ptr<cNode> load_tree(std::string_view xml_bytes) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml_bytes.data(), xml_bytes.size(), pugi::parse_default, pugi::encoding_auto)) return nullptr;
  pugi::xml_node top = doc.document_element();
  if (!top) return nullptr;
  // The top element can itself be a node element. Otherwise its first node child is used, whatever
  // the top's own name.
  if (node_for_element(top.name())) {
    auto node = node_for_element(top.name());
    node->LoadFromXml(top);
    return node;
  }
  for (pugi::xml_node child = top.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (auto node = node_for_element(child.name())) {
      node->LoadFromXml(child);
      return node;
    }
  }
  return nullptr;
}

// --- cLeaf ----------------------------------------------------------------------------------------

cLeaf::cLeaf(std::u16string_view short_desc, std::u16string_view text) : cNode(short_desc) { SetString(text); }

std::unique_ptr<cLeaf> cLeaf::FromNarrow(std::u16string_view short_desc, std::string_view text) {
  return std::make_unique<cLeaf>(short_desc, sys::utf8_to_utf16(text));
}

std::unique_ptr<cLeaf> cLeaf::FromError(std::u16string_view short_desc, uint32_t code) {
  auto leaf = std::make_unique<cLeaf>(short_desc);
  leaf->SetError(code);
  return leaf;
}

void cLeaf::Clear() {
  cNode::Clear();
  ClearValue();
}

void cLeaf::ClearValue() {
  value_.clear();
  has_value_ = false;
  value_type_ = kNoValue;
}

void cLeaf::SetRaw(uint32_t type, std::vector<uint8_t> bytes) {
  value_ = std::move(bytes);
  has_value_ = true;
  value_type_ = type;
}

void cLeaf::SetString(std::u16string_view text, uint32_t type) { SetRaw(type, string_bytes(text)); }
void cLeaf::SetInt32(int32_t value) { SetRaw(kValueInt, int_bytes(value)); }
// Stored as type 4 with 2 bytes. 0xFFFF reads back from IntegerValue as -1 but renders as "65535".
void cLeaf::SetInt16(uint16_t value) { SetRaw(kValueInt, int_bytes(value)); }
void cLeaf::SetInt64AsInt(uint64_t value) { SetRaw(kValueInt, int_bytes(value)); }
void cLeaf::SetInt64(int64_t value) { SetRaw(kValueInt64, int_bytes(value)); }
void cLeaf::SetUInt16(uint16_t value) { SetRaw(kValueUInt16, int_bytes(value)); }
void cLeaf::SetBinary(std::span<const uint8_t> bytes) { SetRaw(kValueBinary, {bytes.begin(), bytes.end()}); }
void cLeaf::SetError(uint32_t code) { SetRaw(kValueError, int_bytes(code)); }
void cLeaf::SetBool(bool value) {
  // The suite's boolean: a 16-bit -1 or 0, held in a 4-byte buffer.
  SetRaw(kValueBool, int_bytes<int32_t>(value ? 0xFFFF : 0));
}

// Reads little-endian pairs up to the first zero unit. An odd trailing byte is ignored.
std::u16string cLeaf::StringValue() const {
  if (!has_value_ || (value_type_ != kValueString && value_type_ != kValueStringNoData)) return {};
  std::u16string text;
  for (size_t i = 0; i + 1 < value_.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(value_[i] | (value_[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// Dispatches on the stored byte count, not the type, and sign-extends. Any other size, including a
// string's, gives 0.
int64_t cLeaf::IntegerValue() const {
  if (!has_value_) return 0;
  switch (value_.size()) {
    case 2: {
      int16_t v;
      std::memcpy(&v, value_.data(), 2);
      return v;
    }
    case 4: {
      int32_t v;
      std::memcpy(&v, value_.data(), 4);
      return v;
    }
    case 8: {
      int64_t v;
      std::memcpy(&v, value_.data(), 8);
      return v;
    }
    default: return 0;
  }
}

int cLeaf::WriteToXml(pugi::xml_node element) const {
  // A leaf whose value is not (yet) known still shows its caption; only the value attributes are
  // left out, and the result tells the caller that no value was written.
  WriteBase(element);
  if (!has_value_) return 0;
  switch (value_type_) {
    case kValueUInt16:
      // Type 1 is masked to 16 bits and written unsigned.
      element.append_attribute(kData).set_value(decimal_u(static_cast<uint16_t>(IntegerValue())).c_str());
      break;
    case kValueString: element.append_attribute(kData).set_value(sys::utf16_to_utf8(StringValue()).c_str()); break;
    case kValueInt: element.append_attribute(kData).set_value(decimal(IntegerValue()).c_str()); break;
    case kValueInt64: element.append_attribute(kData).set_value(decimal(IntegerValue()).c_str()); break;
    case kValueBinary:
      element.append_attribute(kData).set_value(sys::utf16_to_utf8(sys::base64_encode(value_)).c_str());
      break;
    case kValueError:
      element.append_attribute(kData).set_value(decimal_u(static_cast<uint32_t>(IntegerValue())).c_str());
      break;
    // Written as "1" or "0". Reading treats only a DATA that begins with '1' as true.
    case kValueBool: element.append_attribute(kData).set_value((IntegerValue() & 0xFFFF) != 0 ? "1" : "0"); break;
    default: break;  // 3 and unknown types carry no DATA
  }
  // VALUETYPE and VALUESIZE are written for every held value, type 3 and unknown types included.
  element.append_attribute(kValueTypeName).set_value(decimal_u(value_type_).c_str());
  element.append_attribute(kValueSizeName).set_value(decimal_u(value_.size()).c_str());
  return 1;
}

void cLeaf::LoadAt(const pugi::xml_node& element, int depth) {
  Clear();
  const pugi::xml_attribute type_attr = find_attribute(element, kValueTypeName);
  // Without VALUETYPE the type is kNoValue, which the switch below ignores, so the leaf keeps no
  // value.
  const uint32_t type = type_attr ? static_cast<uint32_t>(scan_integer(type_attr.value())) : kNoValue;
  const pugi::xml_attribute data = find_attribute(element, kData);
  // Without DATA no value is set even when VALUETYPE is present. This is why type 3 never returns
  // from the XML.
  if (data) {
    switch (type) {
      case kValueString:
      case kValueStringNoData: SetString(sys::utf8_to_utf16(data.value()), type); break;
      // Type 4 always comes back as 4 bytes, whatever size was written.
      case kValueInt: SetInt32(static_cast<int32_t>(scan_integer(data.value()))); break;
      case kValueInt64: SetInt64(scan_integer(data.value())); break;
      case kValueBinary:
        // DATA that does not decode strictly leaves the leaf without a value.
        if (auto bytes = sys::base64_decode_strict(sys::utf8_to_utf16(data.value()))) SetRaw(kValueBinary, std::move(*bytes));
        break;
      case kValueError: SetError(static_cast<uint32_t>(scan_integer(data.value()))); break;
      case kValueBool: SetBool(data.value()[0] == '1'); break;
      default: break;  // type 1 is not read back; unknown types hold nothing
    }
  }
  // LoadContent does not clear again, so the value set above stays alongside the descriptions and
  // children it reads.
  LoadContent(element, depth);
}

int cLeaf::RenderValueText(char16_t* buffer) const {
  if (!buffer) return 0;
  buffer[0] = 0;
  const std::u16string text = RenderValueText();
  // An empty rendering counts as success only for a string leaf. An empty string gives 1 with an
  // empty buffer.
  if (text.empty() && !(has_value_ && (value_type_ == kValueString || value_type_ == kValueStringNoData))) return 0;
  copy_text(buffer, kRenderChars, text);
  return 1;
}

std::u16string cLeaf::RenderValueText() const {
  if (!has_value_) return {};
  std::string narrow;
  switch (value_type_) {
    case kValueString:
    case kValueStringNoData: {
      std::u16string text = StringValue();
      // Truncated to kRenderChars - 1 units, so that the buffer form always has room for its
      // terminator.
      if (text.size() > kRenderChars - 1) text.resize(kRenderChars - 1);
      return text;
    }
    case kValueInt:
      // Shown unsigned at the stored size: a 4-byte -1 renders as "4294967295", an 8-byte -1 as
      // "18446744073709551615".
      switch (value_.size()) {
        case 2: narrow = decimal_u(static_cast<uint16_t>(IntegerValue())); break;
        case 4: narrow = decimal_u(static_cast<uint32_t>(IntegerValue())); break;
        default: narrow = decimal_u(static_cast<uint64_t>(IntegerValue())); break;
      }
      break;
    case kValueInt64: narrow = decimal_u(static_cast<uint64_t>(IntegerValue())); break;
    case kValueBinary: {
      // Three characters per byte, each followed by a blank: {0x0A, 0xFF} renders "0a ff ". More
      // than 87 bytes gives no rendering.
      if (value_.size() > 87) return {};
      static constexpr char kHex[] = "0123456789abcdef";
      for (uint8_t b : value_) {
        narrow.push_back(kHex[b >> 4]);
        narrow.push_back(kHex[b & 15]);
        narrow.push_back(' ');
      }
      break;
    }
    case kValueError: {
      const uint32_t code = static_cast<uint32_t>(IntegerValue());
      // The code is shown signed: 0x80004005 gives "(-2147467259) ", followed by the system
      // message when one is known.
      narrow = "(" + decimal(static_cast<int32_t>(code)) + ") ";
      if (const char* message = sys::win_error_message(code)) narrow += message;
      break;
    }
    case kValueBool: narrow = (IntegerValue() & 0xFFFF) != 0 ? "Yes" : "No"; break;
    default: return {};
  }
  std::u16string text = sys::utf8_to_utf16(narrow);
  if (text.size() > kRenderChars - 1) text.resize(kRenderChars - 1);
  return text;
}

}  // namespace qmo::support
