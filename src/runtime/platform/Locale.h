// The user's regional settings.
#pragma once

namespace qv::platform {

// The decimal separator of the user's number format, read at each call; '.'
// when the system names none that fits one character.
char UserDecimalSeparator() noexcept;

}  // namespace qv::platform
