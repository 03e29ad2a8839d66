/*
 * Shortens a path or URL in place until its measured width fits, replacing middle parts with
 * "...". fit_file_name keeps the text up to the first separator plus the last component, and drops
 * whole directories from the right of what lies between. fit_url collapses extra slashes after
 * "://", drops path segments while keeping a file-like tail, and then drops host labels. Both
 * return 1 whenever the text did not fit at once, and neither ever writes more units than the text
 * had.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "lang/format.h"
#include "sys/text/utf.h"

namespace qmo::lang::fmt {

namespace {

constexpr size_t npos = std::u16string::npos;
// Paths are elided in a working buffer of 520 characters, terminator included.
constexpr size_t kWorkLimit = 520;

// Position and length of a separator: 1 for a slash or backslash, 2 for "|>". `at` is npos when
// none was found.
struct separator {
  size_t at = npos;
  size_t length = 0;
};

// The last of "\", "/" and the archive-member marker "|>" in `text`.
separator last_separator(std::u16string_view text) {
  separator s;
  auto later = [&](size_t at, size_t length) {
    if (at != npos && (s.at == npos || at > s.at)) s = {at, length};
  };
  later(text.rfind(u'\\'), 1);
  later(text.rfind(u'/'), 1);
  later(text.rfind(u"|>"), 2);
  return s;
}

// The earliest of the same three separators; they start with different characters, so two can
// never share a position.
separator first_separator(std::u16string_view text) {
  separator s;
  auto earlier = [&](size_t at, size_t length) {
    if (at != npos && (s.at == npos || at < s.at)) s = {at, length};
  };
  earlier(text.find(u'/'), 1);
  earlier(text.find(u'\\'), 1);
  earlier(text.find(u"|>"), 2);
  return s;
}

// Writes `result` over `text` (of `length` units) without ever making it longer.
void write_back(char16_t* text, size_t length, std::u16string result, size_t last_dots) {
  // An overshoot of one to three units is taken out of the "..." marker itself, keeping the tail
  // whole; a larger overshoot is cut from the end.
  if (result.size() > length && result.size() - length <= 3) {
    size_t dots = last_dots != npos ? last_dots : result.find(u"...");
    if (dots != npos) result.erase(dots, result.size() - length);
  }
  if (result.size() > length) result.resize(length);
  std::memcpy(text, result.data(), result.size() * sizeof(char16_t));
  text[result.size()] = 0;
}

bool fits(const pb_measure_context& measure, std::u16string_view text, int64_t max_width) {
  return measure.width(text) <= max_width;
}

}  // namespace

int fit_file_name(const pb_measure_context& measure, char16_t* path, int64_t max_width) {
  const size_t length = qmo::sys::u16_length(path);
  const std::u16string_view input(path, length);
  if (fits(measure, input, max_width)) return 0;

  std::u16string work(input.substr(0, kWorkLimit - 1));
  std::u16string result = work;
  size_t last_dots = npos;
  // The tail is taken from the full input, so it is the real last component even when `work` was
  // capped at 519 units.
  const separator tail_separator = last_separator(input);
  const separator first = first_separator(work);
  // Needs two distinct separators; with one or none, the capped copy is written back unchanged and
  // 1 is still returned.
  if (tail_separator.at != npos && first.at != npos && first.at < tail_separator.at) {
    const std::u16string_view tail = input.substr(tail_separator.at);
    // Each pass drops the last component of `work` and keeps the text up to the separator before
    // it. For C:\a\b\c\file.txt the candidates are C:\a\b\...\file.txt, then C:\a\...\file.txt,
    // then C:\...\file.txt, where reaching the first separator stops the loop.
    for (;;) {
      const separator cut = last_separator(work);
      if (cut.at == npos) break;
      work.resize(cut.at);
      const separator before = last_separator(work);
      if (before.at == npos) break;
      const size_t keep = before.at + before.length;
      // A candidate that would reach the 520-unit work limit is skipped, and the loop goes on to a
      // shorter one.
      if (keep + 3 + tail.size() < kWorkLimit) {
        result = work.substr(0, keep) + u"..." + std::u16string(tail);
        last_dots = keep;
        if (fits(measure, result, max_width)) break;
      }
      if (before.at == first.at) break;
    }
  }
  write_back(path, length, std::move(result), last_dots);
  return 1;
}

int fit_url(const pb_measure_context& measure, char16_t* address, int64_t max_width) {
  const size_t length = qmo::sys::u16_length(address);
  const std::u16string_view input(address, length);
  if (fits(measure, input, max_width)) return 0;

  std::u16string work(input);
  size_t host_start = 0;
  if (const size_t scheme = work.find(u"://"); scheme != npos) {
    host_start = scheme + 3;
    const size_t end = work.find_first_not_of(u'/', host_start);
    work.erase(host_start, (end == npos ? work.size() : end) - host_start);
  }
  const size_t host_end = work.find(u'/', host_start);
  std::u16string result = work;
  bool done = false;

  if (host_end != npos) {
    // Where the kept tail begins: the last segment when it looks like a file (a short extension) or
    // holds an archive member, else nothing.
    size_t tail_at = work.rfind(u'/');
    const std::u16string_view last_segment = std::u16string_view(work).substr(tail_at);
    const size_t dot = last_segment.rfind(u'.');
    // A segment is file-like when at most four units follow its last dot: /page.html qualifies,
    // while /notes.backup does not.
    const bool short_extension = dot != npos && last_segment.size() - dot - 1 <= 4;
    bool archive_member = false;
    for (size_t m = last_segment.find(u"|>"); m != npos; m = last_segment.find(u"|>", m + 2)) {
      if (m + 2 < last_segment.size() && (last_segment[m + 2] == u'[' || last_segment[m + 2] == u'{') &&
          last_segment.find(u'\\', m + 2) == npos)
        archive_member = true;
    }
    // Without a file-like or archive last segment the tail is empty, and later "|>" or backslash
    // markers then cannot move it.
    if (!short_extension && !archive_member) tail_at = work.size();
    if (const size_t member = work.rfind(u"|>"); member != npos && member > tail_at && tail_at != work.size())
      tail_at = member;
    if (const size_t backslash = work.rfind(u'\\'); backslash != npos && backslash > tail_at && tail_at != work.size())
      tail_at = backslash;
    const std::u16string tail = work.substr(tail_at);

    size_t cut = tail_at;
    while (cut > 0) {
      const size_t slash = work.rfind(u'/', cut - 1);
      if (slash == npos || slash < host_end) break;
      result = work.substr(0, slash + 1) + u"..." + tail;
      cut = slash;
      if (fits(measure, result, max_width)) {
        done = true;
        break;
      }
    }
    if (!done) {
      result = work.substr(0, host_end + 1) + u"...";
      if (!fits(measure, result, max_width)) result = work.substr(0, host_end);
      done = fits(measure, result, max_width);
    }
  }
  if (!done) {
    // Last resort: drop the host's labels from the right.
    size_t cut = result.size();
    while (cut > 0) {
      const size_t dot = result.rfind(u'.', cut - 1);
      if (dot == npos) break;
      result = result.substr(0, dot) + u"...";
      cut = dot;
      if (dot == 0 || fits(measure, result, max_width)) break;
    }
  }
  // Unlike write_back, an overlong result is simply cut at the original length, and 1 is returned
  // whether or not it now fits.
  if (result.size() > length) result.resize(length);
  std::memcpy(address, result.data(), result.size() * sizeof(char16_t));
  address[result.size()] = 0;
  return 1;
}

}  // namespace qmo::lang::fmt
