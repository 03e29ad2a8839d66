// pelbase support build / info: the support package and the support information file.
#pragma once
#include "cli.h"

namespace pelbase_cli {

// "support build OUT.zip [--flags N] [--password] [--hidden]" (the library is initialised).
int run_support_build(const args& a);
// "support info FILE [--email E] [--comment C] [--subject S [--type N]]" (the library is initialised).
int run_support_info(const args& a);

}  // namespace pelbase_cli
