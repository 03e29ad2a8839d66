// The product facilities of the library, for callers that use several of them. Each header states
// its own contract:
//   product_identity.h       which product and brand this is, and the names derived from it
//   product_folders.h        the program, data and company folders, and the known folders
//   placeholder_expansion.h  path templates with environment variables and product placeholders
//   temporary_names.h        the temporary folder and fresh temporary file names
//   install_record.h         the installation's persistent GUID record
//   installer_state.h        the installer's state files, the edition and the installed components
//   product_information.h    all of the above gathered in one record
#pragma once
#include "base/install_record.h"
#include "base/installer_state.h"
#include "base/placeholder_expansion.h"
#include "base/product_folders.h"
#include "base/product_identity.h"
#include "base/product_information.h"
#include "base/temporary_names.h"
