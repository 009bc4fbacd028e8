/*
 * Holds the host's transfer options, checking each value before it is stored. KindOf tells which
 * of the three setters an option belongs to: SetNumber, SetText or SetFunction. A value that fails
 * its check leaves the field as it was, and Unset puts a field back to its default state, so that
 * code reading the options can tell a chosen value from an absent one. KeepsAwayFromCache draws on
 * the same fields to decide whether a download may use the cache. An option has to appear in
 * KindOf, in its setter and, unless it is a text, in Unset.
 */
#include "http/base/TransferOptions.h"

#include <curl/curl.h>

#include "http/base/HttpResponse.h"
#include "zophttp.h"

namespace Http {
namespace Base {

namespace {

// Both limits are inclusive: 1000 redirects and 100 retries are accepted, one more is refused.
constexpr std::int64_t kMostRedirects = 1000;
constexpr std::int64_t kMostRetries = 100;

// The ZOPHTTP_AUTH_* methods this libcurl was built with: Basic and Digest
// always, NTLM and Negotiate as its features say.
std::int64_t AvailableAuthMethods() {
    // The features are those of the libcurl loaded at run time, which may differ from the headers
    // compiled against. Without version data only Basic and Digest are assumed.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::int64_t methods = ZOPHTTP_AUTH_BASIC | ZOPHTTP_AUTH_DIGEST;
    if (info != nullptr && (info->features & CURL_VERSION_NTLM) != 0) methods |= ZOPHTTP_AUTH_NTLM;
    if (info != nullptr && (info->features & CURL_VERSION_SPNEGO) != 0) methods |= ZOPHTTP_AUTH_NEGOTIATE;
    return methods;
}

}  // namespace

// The groups must match the cases of the setters. Unset also relies on the Text group to recognise
// options it has no case for.
OptionKind TransferOptions::KindOf(std::int32_t option) {
    switch (option) {
        case ZOPOPT_CONNECT_TIMEOUT_MS:
        case ZOPOPT_TOTAL_TIMEOUT_MS:
        case ZOPOPT_IDLE_TIMEOUT_MS:
        case ZOPOPT_FOLLOW_REDIRECTS:
        case ZOPOPT_MAX_REDIRECTS:
        case ZOPOPT_PROXY_TYPE:
        case ZOPOPT_VERIFY_PEER:
        case ZOPOPT_HTTP_VERSION:
        case ZOPOPT_DECOMPRESS:
        case ZOPOPT_RESUME:
        case ZOPOPT_RETRIES:
        case ZOPOPT_RETRY_CONNREFUSED:
        case ZOPOPT_RETRY_MAX_WAIT_MS:
        case ZOPOPT_AUTH:
        case ZOPOPT_LOCATION_TRUSTED:
        case ZOPOPT_FAIL_ON_ERROR:
        case ZOPOPT_MAX_BODY_BYTES:
        case ZOPOPT_DEBUG_BODIES:
        case ZOPOPT_DEBUG_CREDENTIALS:
            return OptionKind::Number;
        case ZOPOPT_PROXY:
        case ZOPOPT_PROXY_CREDENTIALS:
        case ZOPOPT_CA_BUNDLE:
        case ZOPOPT_USER:
        case ZOPOPT_PASSWORD:
        case ZOPOPT_USER_AGENT:
            return OptionKind::Text;
        case ZOPOPT_PROGRESS_FUNCTION:
        case ZOPOPT_BODY_FUNCTION:
        case ZOPOPT_DEBUG_FUNCTION:
            return OptionKind::Function;
        default:
            return OptionKind::Unknown;
    }
}

// Returns false both for a value out of range and for an option that is not a number. Each range
// check comes before the narrowing cast, because a cast made first could turn a huge 64-bit value
// into one that looks valid.
bool TransferOptions::SetNumber(std::int32_t option, std::int64_t value) {
    // On/off options take exactly 0 or 1; a 2 is refused and not read as true.
    const bool flag = value == 0 || value == 1;
    switch (option) {
        case ZOPOPT_CONNECT_TIMEOUT_MS:
        case ZOPOPT_TOTAL_TIMEOUT_MS:
        case ZOPOPT_IDLE_TIMEOUT_MS: {
            if (value < 0 || value > kLongestLimitMs) return false;
            // The three limits share one range and one type, so only the target field differs. The
            // reference makes Set act on the member itself and not on a copy.
            Field<std::uint32_t>& limit = option == ZOPOPT_CONNECT_TIMEOUT_MS ? connectMs
                                          : option == ZOPOPT_TOTAL_TIMEOUT_MS ? totalMs
                                                                              : idleMs;
            limit.Set(static_cast<std::uint32_t>(value));
            return true;
        }
        case ZOPOPT_FOLLOW_REDIRECTS:
            if (!flag) return false;
            followRedirects.Set(value == 1);
            return true;
        case ZOPOPT_MAX_REDIRECTS:
            if (value < 0 || value > kMostRedirects) return false;
            maxRedirects.Set(static_cast<long>(value));
            return true;
        case ZOPOPT_PROXY_TYPE:
            // The type is checked by itself, without regard to whether a proxy has been set, so
            // the host may set the two in either order.
            if (value != ProxyTypeHttp && value != ProxyTypeSocks5 && value != ProxyTypeSystem) return false;
            proxyType.Set(static_cast<std::int32_t>(value));
            return true;
        case ZOPOPT_VERIFY_PEER:
            if (!flag) return false;
            verifyPeer.Set(value == 1);
            return true;
        case ZOPOPT_HTTP_VERSION:
            // Only these two constants are accepted; 0 is no way back to the default, which is
            // what Unset is for.
            if (value != ZOPHTTP_HTTP_1_1 && value != ZOPHTTP_HTTP_2) return false;
            httpVersion.Set(static_cast<long>(value));
            return true;
        case ZOPOPT_DECOMPRESS:
            if (!flag) return false;
            decompress.Set(value == 1);
            return true;
        case ZOPOPT_RESUME:
            if (!flag) return false;
            resume.Set(value == 1);
            return true;
        case ZOPOPT_RETRIES:
            if (value < 0 || value > kMostRetries) return false;
            retries.Set(static_cast<std::uint32_t>(value));
            return true;
        case ZOPOPT_RETRY_CONNREFUSED:
            if (!flag) return false;
            retryConnectionRefused.Set(value == 1);
            return true;
        case ZOPOPT_RETRY_MAX_WAIT_MS:
            // 0 is allowed and makes each retry follow without a wait, as RetryPolicy caps its
            // waits with this value.
            if (value < 0 || value > kLongestLimitMs) return false;
            retryMaxWaitMs.Set(static_cast<std::uint32_t>(value));
            return true;
        // Three tests: the value must be positive, have no bits outside ZOPHTTP_AUTH_ANY, and
        // share at least one method with this libcurl. If NTLM is not built in, Basic with NTLM
        // passes because of Basic, while NTLM alone is refused.
        case ZOPOPT_AUTH:
            // Methods this libcurl lacks are left out when it is set; none
            // of them left would leave the credentials without a method.
            if (value <= 0 || (value & ~static_cast<std::int64_t>(ZOPHTTP_AUTH_ANY)) != 0 ||
                (value & AvailableAuthMethods()) == 0)
                return false;
            // Stored as the host gave it, including methods this libcurl lacks.
            auth.Set(static_cast<long>(value));
            return true;
        case ZOPOPT_LOCATION_TRUSTED:
            if (!flag) return false;
            locationTrusted.Set(value == 1);
            return true;
        case ZOPOPT_FAIL_ON_ERROR:
            if (!flag) return false;
            failOnError.Set(value == 1);
            return true;
        case ZOPOPT_MAX_BODY_BYTES:
            // No upper bound is needed, since every non-negative 64-bit signed value fits the
            // unsigned field.
            if (value < 0) return false;
            maxBodyBytes.Set(static_cast<std::uint64_t>(value));
            return true;
        case ZOPOPT_DEBUG_BODIES:
        case ZOPOPT_DEBUG_CREDENTIALS:
            if (!flag) return false;
            (option == ZOPOPT_DEBUG_BODIES ? debugBodies : debugCredentials).Set(value == 1);
            return true;
        default:
            return false;
    }
}

// The switch only picks the field, so that clearing, copying and the handling of a failed copy are
// written once for all text options.
bool TransferOptions::SetText(std::int32_t option, const char* text) {
    Field<std::string>* field = nullptr;
    switch (option) {
        case ZOPOPT_PROXY: field = &proxy; break;
        case ZOPOPT_PROXY_CREDENTIALS: field = &proxyCredentials; break;
        case ZOPOPT_CA_BUNDLE: field = &caBundle; break;
        case ZOPOPT_USER: field = &user; break;
        case ZOPOPT_PASSWORD: field = &password; break;
        case ZOPOPT_USER_AGENT: field = &userAgent; break;
        default: return false;
    }
    // Null clears the option. An empty string is different: it goes through Set like any other
    // text.
    if (text == nullptr) {
        *field = Field<std::string>();
        return true;
    }
    // Copying the text may throw for lack of memory; the exception is turned into false here so
    // that it does not reach the caller.
    try {
        field->Set(text);
    } catch (...) {
        return false;
    }
    return true;
}

// A null function clears the option, and the user data is dropped with it so that no stale host
// pointer stays behind. Setting a function replaces the earlier pair as a whole.
bool TransferOptions::SetFunction(std::int32_t option, ZopFunction function, void* userData) {
    // The host passes its function cast to ZopFunction; it is cast back to
    // the option's own type, which the host called it by.
    switch (option) {
        case ZOPOPT_PROGRESS_FUNCTION:
            progress.function = reinterpret_cast<ZopProgressCallback>(function);
            progress.userData = function != nullptr ? userData : nullptr;
            return true;
        case ZOPOPT_BODY_FUNCTION:
            body.function = reinterpret_cast<ZopBodyCallback>(function);
            body.userData = function != nullptr ? userData : nullptr;
            return true;
        case ZOPOPT_DEBUG_FUNCTION:
            debug.function = reinterpret_cast<ZopDebugCallback>(function);
            debug.userData = function != nullptr ? userData : nullptr;
            return true;
        default:
            return false;
    }
}

// True when the options could make the answer differ from the one a default download would get, so
// that the two must not share a cache entry. An option set to its default value does not count.
bool TransferOptions::KeepsAwayFromCache() const {
    // Either one is enough: an answer given to a particular user may not suit a download without
    // credentials.
    if (user.set || password.set) return true;
    // A trust of its own: an answer it accepted is no answer for a download
    // with the default trust, nor the other way round.
    if (caBundle.set) return true;
    // Only verification switched off counts; setting it to on explicitly is the default trust.
    if (verifyPeer.set && !verifyPeer.value) return true;
    if (followRedirects.set && !followRedirects.value) return true;
    // The limit decides whether a chain of redirects succeeds. Setting exactly
    // HttpResponse::kMaxRedirects behaves like leaving it unset, so the cache stays in use.
    return maxRedirects.set && maxRedirects.value != HttpResponse::kMaxRedirects;
}

// Assigning a fresh Field drops the value together with its set mark. Clearing an option that was
// never set also returns true; false means the option is unknown.
bool TransferOptions::Unset(std::int32_t option) {
    switch (option) {
        case ZOPOPT_CONNECT_TIMEOUT_MS: connectMs = Field<std::uint32_t>(); return true;
        case ZOPOPT_TOTAL_TIMEOUT_MS: totalMs = Field<std::uint32_t>(); return true;
        case ZOPOPT_IDLE_TIMEOUT_MS: idleMs = Field<std::uint32_t>(); return true;
        case ZOPOPT_FOLLOW_REDIRECTS: followRedirects = Field<bool>(); return true;
        case ZOPOPT_MAX_REDIRECTS: maxRedirects = Field<long>(); return true;
        case ZOPOPT_PROXY_TYPE: proxyType = Field<std::int32_t>(); return true;
        case ZOPOPT_VERIFY_PEER: verifyPeer = Field<bool>(); return true;
        case ZOPOPT_HTTP_VERSION: httpVersion = Field<long>(); return true;
        case ZOPOPT_DECOMPRESS: decompress = Field<bool>(); return true;
        case ZOPOPT_RESUME: resume = Field<bool>(); return true;
        case ZOPOPT_RETRIES: retries = Field<std::uint32_t>(); return true;
        case ZOPOPT_RETRY_CONNREFUSED: retryConnectionRefused = Field<bool>(); return true;
        case ZOPOPT_RETRY_MAX_WAIT_MS: retryMaxWaitMs = Field<std::uint32_t>(); return true;
        case ZOPOPT_AUTH: auth = Field<long>(); return true;
        case ZOPOPT_LOCATION_TRUSTED: locationTrusted = Field<bool>(); return true;
        case ZOPOPT_FAIL_ON_ERROR: failOnError = Field<bool>(); return true;
        case ZOPOPT_MAX_BODY_BYTES: maxBodyBytes = Field<std::uint64_t>(); return true;
        case ZOPOPT_DEBUG_BODIES: debugBodies = Field<bool>(); return true;
        case ZOPOPT_DEBUG_CREDENTIALS: debugCredentials = Field<bool>(); return true;
        // Clearing goes through the setter, so that function and user data are reset together.
        case ZOPOPT_PROGRESS_FUNCTION:
        case ZOPOPT_BODY_FUNCTION:
        case ZOPOPT_DEBUG_FUNCTION: return SetFunction(option, nullptr, nullptr);
        // Text options end up here. The kind is tested first, so an unknown number gives false
        // without a call to SetText, and the null text makes SetText clear the field, which needs
        // no copy of a text.
        default: return KindOf(option) == OptionKind::Text && SetText(option, nullptr);
    }
}

}  // namespace Base
}  // namespace Http
