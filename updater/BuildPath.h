// Path joining for the tool's store paths.
#ifndef BUILDPATH_H
#define BUILDPATH_H

#include <string>

// Returns first, then for each further argument up to a NULL one, the separator "/"
// and the argument. Nothing is normalised: a first part ending in "/" gives "//".
// A NULL first gives the empty text. The list must end with a NULL.
std::string BuildPath(const char* first, ...) __attribute__((sentinel));

#endif
