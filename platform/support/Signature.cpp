/*
 * Compares two signatures character by character, ignoring ASCII case.
 */
#include "Signature.h"

namespace kivel::platform {

bool SameSignature(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (FoldSignatureCase(*a) != FoldSignatureCase(*b))
            return false;
    }
    // True only if both ended together; a mere prefix does not match.
    return *a == *b;
}

} // namespace kivel::platform
