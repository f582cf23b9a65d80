/*
 * Turns a WinHTTP or system error code, together with how far the request had got, into the text a
 * caller sees. winhttp_error_text picks the wording by code and adds the host, port or missing
 * byte count from the RequestSite. Where it has no wording of its own it relies on
 * winhttp_system_text, which asks winhttp.dll or the system for a message and falls back to fixed
 * phrases. truncated_body_text covers connections that end inside a body.
 */
#include "runtime/detail/winhttp_error_text.h"

#include <winhttp.h>

#include "platform/win32_text.h"

namespace ql::detail {

std::string winhttp_system_text(DWORD code) {
    // WinHTTP's codes have their messages in winhttp.dll, so that module is searched first and the
    // system's table after it; codes outside this range go straight to system_error_text.
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        wchar_t* text = nullptr;
        // With ALLOCATE_BUFFER the function stores a pointer to memory of its own in `text`, hence
        // the cast of its address and the LocalFree below. IGNORE_INSERTS leaves placeholders such
        // as %1 as they are, as no arguments are passed.
        DWORD const length =
            FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        if (length > 0 && text) {
            std::wstring_view message(text, length);
            // System messages end in a line break, which would split the longer texts this one is
            // put into.
            while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
                message.remove_suffix(1);
            std::string utf8 = platform::win32::to_utf8_display(message);
            // `message` points into this buffer, so it is freed only after the conversion.
            LocalFree(text);
            // A message of nothing but blanks and line breaks is empty by now and falls through to
            // the fixed phrases.
            if (!utf8.empty()) return utf8;
        }
        // Some systems' winhttp.dll holds no messages.
        switch (code) {
            case ERROR_WINHTTP_CANNOT_CONNECT:
                return "Couldn't connect to server";
            case ERROR_WINHTTP_TIMEOUT:
                return "the operation timed out";
            case ERROR_WINHTTP_CONNECTION_ERROR:
                return "the connection was reset";
            case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
                return "the server response could not be parsed";
            case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
                return "the secure channel could not be set up";
            case ERROR_WINHTTP_SECURE_FAILURE:
                return "the server's certificate is not valid";
            default:
                return "WinHTTP error " + std::to_string(code);
        }
    }
    return platform::win32::system_error_text(code);
}

std::string truncated_body_text(RequestSite const& site) {
    // The comparison also keeps the unsigned subtraction from wrapping. With 1000 bytes declared
    // and 400 received the text says 600 bytes remain; without a declared length the general text
    // below is used.
    if (site.content_length && *site.content_length > site.received)
        return "transfer closed with " + std::to_string(*site.content_length - site.received) +
               " bytes remaining to read";
    return "transfer closed with outstanding read data remaining";
}

std::string winhttp_error_text(DWORD code, RequestSite const& site) {
    std::string const system = winhttp_system_text(code);
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "Failed to connect to " + site.host + " port " + std::to_string(site.port) + ": " + system;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            // `site.host` is the proxy when there is one, so the name shown is the one that was
            // looked up.
            return (site.proxied ? "Could not resolve proxy: " : "Could not resolve host: ") + site.host;
        case ERROR_WINHTTP_TIMEOUT:
            return "Operation timed out: " + system;
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return "URL using bad/illegal format or missing URL";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            return "SSL certificate problem: certificate has expired or is not yet valid";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            return "SSL certificate problem: the certificate does not name the host " + site.host;
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return "SSL certificate problem: unable to get local issuer certificate";
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        // The general code for a failed certificate check; the transfer loop first replaces it by
        // a more specific one when the secure failure callback named a cause.
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "SSL certificate problem: " + system;
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return "SSL connect error: " + system;
        case ERROR_WINHTTP_CONNECTION_ERROR:
            // A connection that ends inside a body leaves bytes owed.
            if (site.head_arrived) return truncated_body_text(site);
            // Before the head no body was promised, so there are no missing bytes to count.
            return "Recv failure: " + system;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            if (site.head_arrived) return truncated_body_text(site);
            return "Weird server reply: " + system;
        case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
            return "Weird server reply: " + system;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return "out of memory";
        default:
            return system;
    }
}

}  // namespace ql::detail
