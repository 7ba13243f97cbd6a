// Application signatures are MIME types, which compare without regard to case: the roster, the
// messengers, the single-launch lock and the relay daemon all compare them here, one way.
#ifndef KIVEL_PLATFORM_SUPPORT_SIGNATURE_H
#define KIVEL_PLATFORM_SUPPORT_SIGNATURE_H

namespace kivel::platform {

// A signature's character as it compares: ASCII letters folded to lower case, nothing else
// changed (a MIME type is ASCII; whatever else a peer sends compares byte for byte).
constexpr char FoldSignatureCase(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameSignature(const char* a, const char* b);

} // namespace kivel::platform

#endif
