// Help topics: manual pages of commands and concept pages.
#pragma once

#include <map>
#include <string>

namespace kyrix::cli {

// Topic name to page text.
const std::map<std::string, std::string>& HelpTopics();

}  // namespace kyrix::cli
