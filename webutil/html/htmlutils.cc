// Settings of the URL validation of the HTML utilities, which this library
// does not contain: registered so that command lines naming them still
// parse. Nothing here reads them.

#include "base/commandlineflags.h"

DEFINE_V1_FLAG(bool, bool, validate_tld, true,
               "Validate top level domains in URL validation. Enterprise "
               "environments often have illegal (unregistered) TLDs.")
DEFINE_V1_FLAG(bool, bool, allow_wins_names_in_url, false,
               "allow WINS names in URL validation. Enterprise environments "
               "need to allow WINS hostnames which may not be valid DNS names.")
DEFINE_V1_FLAG(bool, bool, allow_popular_single_part_cctlds, true,
               "This flag is ignored. It will be removed.")
