// Text helpers shared by the credential checks of this library (not part of
// its interface).
#ifndef ZELD_LIBPWD_PWD_TEXT_H
#define ZELD_LIBPWD_PWD_TEXT_H

#include <string>
#include <string_view>

#include "libpal/string/str_util.h"

namespace pwd_text {

// Compares two texts in time that depends only on the attempt's length, so
// that timing does not reveal how much of a secret matched.
inline bool const_time_equal(std::string_view secret, std::string_view attempt) {
    unsigned char diff = secret.size() == attempt.size() ? 0 : 1;
    for (size_t i = 0; i < attempt.size(); ++i) {
        const unsigned char s = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
        diff |= static_cast<unsigned char>(s ^ static_cast<unsigned char>(attempt[i]));
    }
    return diff == 0;
}

// Client- or file-supplied text for a message, control characters escaped
// (the rule of every log, str_escape), so that it cannot forge extra lines.
inline std::string printable(std::string_view s) { return str_escape(s); }

}  // namespace pwd_text

#endif  // ZELD_LIBPWD_PWD_TEXT_H
