/*
 * Sorts a libcurl result into a small set of URL-loading errors and builds each through
 * makeURLError, with the failing URL attached. The listed results get set descriptions; `detail`
 * is read in the default branch alone, so a caller's own text shows only for results that no case
 * names. Callers pass failures: CURLE_OK has no case and would come out as NSURLErrorUnknown.
 */
#include "platform/curl/url_error.h"

#include "platform/curl/curl_url.h"
#include "platform/error.h"

namespace quillfern::platform::curl_impl {

// The descriptions are the texts of the reference platform's URL loading;
// keep them byte for byte as they are, curly quotes included.
ErrorPtr errorFor(CURLcode result, const std::string& url, const char* detail) {
    switch (result) {
        case CURLE_OPERATION_TIMEDOUT:
            return makeURLError(NSURLErrorTimedOut, "The request timed out.", url);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return makeURLError(NSURLErrorCannotFindHost,
                                "A server with the specified hostname could not be found.", url);
        case CURLE_COULDNT_CONNECT:
            return makeURLError(NSURLErrorCannotConnectToHost, "Could not connect to the server.",
                                url);
        // CURLE_PARTIAL_FILE belongs here because fewer bytes arrived than the response announced,
        // so the body is incomplete.
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return makeURLError(NSURLErrorNetworkConnectionLost, "The network connection was lost.",
                                url);
        // Transfer turns libcurl's own redirect following off and passes this code itself, when a
        // further redirect comes after 20 have been followed.
        case CURLE_TOO_MANY_REDIRECTS:
            return makeURLError(NSURLErrorHTTPTooManyRedirects, "Too many HTTP redirects.", url);
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return makeURLError(NSURLErrorBadServerResponse, "The server returned a bad response.",
                                url);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            // The one description that depends on the URL: its host is put between the curly
            // quotes.
            return makeURLError(NSURLErrorServerCertificateUntrusted,
                                "The certificate for this server is invalid. You might be "
                                "connecting to a server that is pretending to be \u201c" +
                                    hostOf(url) +
                                    "\u201d which could put your confidential information at "
                                    "risk.",
                                url);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return makeURLError(NSURLErrorSecureConnectionFailed,
                                "An SSL error has occurred and a secure connection to the server "
                                "cannot be made.",
                                url);
        // For example, CURLE_UNSUPPORTED_PROTOCOL from a refused redirect reads "An unknown error
        // occurred (a redirect to a URL that is not HTTPS was refused)."
        default: {
            std::string text = "An unknown error occurred";
            // libcurl may leave its error buffer empty, so an empty `detail` counts as none, like
            // null, and the generic text for the code is used.
            std::string reason = (detail != nullptr && *detail != '\0')
                                     ? std::string(detail)
                                     : std::string(curl_easy_strerror(result));
            if (!reason.empty()) {
                text += " (" + reason + ")";
            }
            return makeURLError(NSURLErrorUnknown, text + ".", url);
        }
    }
}

}  // namespace quillfern::platform::curl_impl
