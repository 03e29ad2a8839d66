/*
 * Helpers shared by the product files: the lock that guards their caches, a registry text read
 * that turns every failure into nullopt, path joining, file and INI reads, and exception text that
 * carries a path. Each helper is a thin wrapper over the sys layer or the exceptions formatter.
 */
#include "base/product_detail.h"


#include "base/exceptions.h"
#include "base/text.h"
#include "sys/files/file_io.h"
#include "sys/files/ini_file.h"

namespace qmo::product::detail {

std::mutex& cache_lock() {
  static auto* m = new std::mutex;
  return *m;
}

std::optional<std::u16string> read_registry_text(sys::reg::hive h, std::u16string_view key, std::u16string_view name,
                                                 sys::reg::view v) {
  sys::reg::value val;
  // Any non-zero status from the read counts as a missing value, so callers can move on to the
  // next registry view.
  if (sys::reg::read_value(h, key, name, val, v) != 0) return std::nullopt;
  auto t = val.text();
  // An empty text counts as missing too, so a blank value never hides one stored in a later view.
  if (!t || t->empty()) return std::nullopt;
  return t;
}

std::u16string join(std::u16string a, std::u16string_view b) {
  // An empty `a` still gets the slash: join(u"", u"x") gives "/x", and join(u"C:/d/", u"x") gives
  // "C:/d/x" with a single slash. A leading slash in `b` is kept.
  if (a.empty() || a.back() != u'/') a += u'/';
  a += b;
  return a;
}

bool file_exists(const std::string& path) { return sys::is_regular_file(path); }

std::u16string ini_text(const std::string& file, std::u16string_view section, std::u16string_view key) {
  return sys::ini::read_string(file, section, key, u"");
}

std::string with_path(const char* format, std::u16string_view path) {
  return exceptions::detail::format_one(format, to_narrow(path));
}

}  // namespace qmo::product::detail
