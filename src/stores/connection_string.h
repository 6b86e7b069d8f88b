// Connection strings as they may appear in log lines.
#pragma once

#include <string>

namespace tavrel_encrypted_index::internal::backing_store {

// The connection string with every credential replaced by "***": the value
// of each `password=` pair (libpq keyword form, quoted values included, any
// letter case, blanks around '=' allowed) and the password of a URI's
// `user:password@` part. Everything else is kept so the line still says
// where the index lives.
std::string RedactConnectionString(const std::string& text);

}  // namespace tavrel_encrypted_index::internal::backing_store
