#include <cstring>
#include <limits>

#include "orvane/platform/win32.h"
#include "orvane/values/errors.h"
#include "orvane_app/platform/protect.h"

namespace orvane::app::platform {
namespace {

// One message for both directions: a refusal means the blob belongs to another Windows user
// (or is damaged), and the way out is the same.
constexpr const char* REFUSED = "the saved pairing cannot be read by this Windows user; pair this PC again";

// Releases the system's output buffer whatever happens to the copy.
struct LocalBuffer {
    BYTE* data;
    ~LocalBuffer() {
        if (data != nullptr) LocalFree(data);
    }
};

template <class Call>
Bytes transform(const Bytes& input, Call call) {
    if (input.size() > std::numeric_limits<DWORD>::max()) throw AppError(REFUSED);
    // The system gets a private copy of exactly these bytes, wiped afterwards: on the
    // protect side it is the clear token.
    Bytes copy(input);
    DATA_BLOB in;
    in.cbData = static_cast<DWORD>(copy.size());
    in.pbData = copy.empty() ? nullptr : copy.data();
    DATA_BLOB out;
    std::memset(&out, 0, sizeof out);
    BOOL ok = call(&in, &out);
    SecureZeroMemory(copy.data(), copy.size());
    if (!ok) throw AppError(REFUSED);
    LocalBuffer release{out.pbData};
    return Bytes(out.pbData, out.pbData + out.cbData);
}

}  // namespace

Bytes DpapiProtector::protect(const Bytes& clear) {
    return transform(clear, [](DATA_BLOB* in, DATA_BLOB* out) {
        return CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
    });
}

Bytes DpapiProtector::unprotect(const Bytes& protected_bytes) {
    return transform(protected_bytes, [](DATA_BLOB* in, DATA_BLOB* out) {
        return CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
    });
}

std::unique_ptr<Protector> user_protector(const std::filesystem::path&) {
    return std::make_unique<DpapiProtector>();
}

}  // namespace orvane::app::platform
