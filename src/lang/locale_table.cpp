/*
 * Maps Windows language identifiers to their runtime language name and POSIX locale, and to
 * console facts: the console code page, whether the console is localized, and right-to-left
 * layout. Every lookup is a linear scan of a constant table, so it takes no lock and allocates
 * nothing. The console queries map 1909 to 1033 themselves, while find_language expects its
 * callers to have done so.
 */
#include "lang/locale_table.h"

#include <cstring>

namespace qmo::lang {

namespace {
// Sorted by identifier.
constexpr language_info kLanguages[] = {
    {1025, u"Arabic", "ar_SA.UTF-8"},     {1026, u"Bulgarian", "bg_BG.UTF-8"},
    {1027, u"Catalan", "ca_ES.UTF-8"},    {1028, u"cht", "zh_TW.UTF-8"},
    {1029, u"Czech", "cs_CZ.UTF-8"},      {1030, u"Danish", "da_DK.UTF-8"},
    {1031, u"German", "de_DE.UTF-8"},     {1032, u"Greek", "el_GR.UTF-8"},
    {1033, u"English", "en_US.UTF-8"},    {1034, u"Spanish", "es_ES.UTF-8"},
    {1035, u"Finnish", "fi_FI.UTF-8"},    {1036, u"French", "fr_FR.UTF-8"},
    {1037, u"Hebrew", "he_IL.UTF-8"},     {1038, u"Hungarian", "hu_HU.UTF-8"},
    {1039, u"Icelandic", "is_IS.UTF-8"},  {1040, u"Italian", "it_IT.UTF-8"},
    {1041, u"Japanese", "ja_JP.UTF-8"},   {1042, u"Korean", "ko_KR.UTF-8"},
    {1043, u"Dutch", "nl_NL.UTF-8"},      {1044, u"Norwegian (Bokmal)", "nb_NO.UTF-8"},
    {1045, u"Polish", "pl_PL.UTF-8"},     {1046, u"Portuguese", "pt_BR.UTF-8"},
    {1048, u"Romanian", "ro_RO.UTF-8"},   {1049, u"Russian", "ru_RU.UTF-8"},
    {1050, u"Croatian", "hr_HR.UTF-8"},   {1051, u"Slovak", "sk_SK.UTF-8"},
    {1052, u"Albanian", "sq_AL.UTF-8"},   {1053, u"Swedish", "sv_SE.UTF-8"},
    {1054, u"Thai", "th_TH.UTF-8"},       {1055, u"Turkish", "tr_TR.UTF-8"},
    {1056, u"Urdu", "ur_PK.UTF-8"},       {1057, u"Indonesian", "id_ID.UTF-8"},
    {1058, u"Ukrainian", "uk_UA.UTF-8"},  {1059, u"Belarusian", "be_BY.UTF-8"},
    {1060, u"Slovenian", "sl_SI.UTF-8"},  {1061, u"Estonian", "et_EE.UTF-8"},
    {1062, u"Latvian", "lv_LV.UTF-8"},    {1063, u"Lithuanian", "lt_LT.UTF-8"},
    {1065, u"Persian", "fa_IR.UTF-8"},    {1066, u"Vietnamese", "vi_VN.UTF-8"},
    {1067, u"Armenian", "hy_AM.UTF-8"},   {1071, u"Macedonian", "mk_MK.UTF-8"},
    {1079, u"Georgian", "ka_GE.UTF-8"},   {1081, u"Hindi", "hi_IN.UTF-8"},
    {1086, u"Malay", "ms_MY.UTF-8"},      {1093, u"Bengali", "bn_IN.UTF-8"},
    {2052, u"chs", "zh_CN.UTF-8"},        {2057, u"English", "en_GB.UTF-8"},
    {2070, u"Portuguese", "pt_PT.UTF-8"}, {2074, u"Serbian", "sr_RS.UTF-8"},
    {3082, u"Spanish", "es_ES.UTF-8"},
};

struct code_page_row {
  uint32_t code_page;
  // Each row holds at most 17 identifiers, the length of the longest row. Shorter rows are
  // zero-filled, so adding an identifier to the longest row needs this size raised.
  uint16_t ids[17];
};
constexpr code_page_row kConsoleCodePages[] = {
    {720, {1025, 1056, 1065}},
    {737, {1032}},
    {755, {1061, 1062, 1063}},
    {850, {1027, 1030, 1031, 1033, 1035, 1036, 1039, 1040, 1043, 1044, 1046, 1053, 1057, 1086, 2057, 2070, 3082}},
    {852, {1029, 1038, 1045, 1048, 1050, 1051, 1052, 1060, 2074}},
    {857, {1055}},
    {862, {1037}},
    {866, {1026, 1049, 1058, 1059, 1071}},
    {874, {1054}},
    {932, {1041}},
    {936, {2052}},
    {949, {1042}},
    {950, {1028}},
    {1258, {1066}},
};

// Zero marks an unused slot of a padded row, so it is skipped and identifier 0 is never found.
template <size_t N>
bool contains(const uint16_t (&ids)[N], uint16_t id) {
  for (uint16_t x : ids)
    if (x != 0 && x == id) return true;
  return false;
}
}  // namespace

const language_info* find_language(uint16_t id) noexcept {
  for (const auto& row : kLanguages)
    if (row.id == id) return &row;
  return nullptr;
}

const language_info* find_language_by_posix(const char* name) noexcept {
  if (!name || !*name) return nullptr;
  // Only the part before the first '.' or '@' is compared, and the row's locale must end right
  // there. "de_DE@euro" gives n = 5 and matches "de_DE.UTF-8", while "de" meets '_' in every row
  // and matches nothing.
  const size_t n = std::strcspn(name, ".@");
  // The first matching row wins: 1034 and 3082 share "es_ES.UTF-8", so "es_ES" always yields 1034.
  for (const auto& row : kLanguages)
    if (std::strncmp(row.posix, name, n) == 0 && row.posix[n] == '.') return &row;
  return nullptr;
}

uint32_t console_code_page(uint16_t id) noexcept {
  id = locale_language(id);
  // 1909 becomes 1033 first and so falls in the 850 row; an identifier in no row returns 0.
  for (const auto& row : kConsoleCodePages)
    if (contains(row.ids, id)) return row.code_page;
  return 0;
}

bool console_localized(uint16_t id) noexcept {
  // An identifier the table does not know counts as localized, since only the listed ones return
  // false.
  static constexpr uint16_t kNot[] = {1025, 1037, 1054, 1056, 1065, 1066, 1067, 1079, 1081, 1093};
  return !contains(kNot, locale_language(id));
}

bool right_to_left(uint16_t id) noexcept {
  static constexpr uint16_t kRtl[] = {1025, 1037, 1056, 1065};
  return contains(kRtl, locale_language(id));
}

}  // namespace qmo::lang
