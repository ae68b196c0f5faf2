// The pages the tests convert, and what the conversion makes of them.
#pragma once

#include <string>

namespace testing_support {

// Two lines of Windows-1252 with LF line breaks.
inline const std::string kPage = "<p>Malm\xF6 caf\xE9</p>\n<p>\xA9 1998</p>\n";
inline const std::string kConverted = "<p>Malm&ouml; caf&eacute;</p>\r\n<p>&copy; 1998</p>\r\n";

// Its first line alone.
inline const std::string kLinePage = "<p>Malm\xF6 caf\xE9</p>\n";
inline const std::string kLineConverted = "<p>Malm&ouml; caf&eacute;</p>\r\n";

}  // namespace testing_support
