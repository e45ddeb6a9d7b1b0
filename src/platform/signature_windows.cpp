// Windows: WinVerifyTrust, as Explorer's "Digital Signatures" and the
// policy engines ask it.
#include "platform/error_windows.h"
#include "platform/signature.h"
#include "platform/system_name_windows.h"

#include <windows.h>

#include <softpub.h>
#include <wintrust.h>

namespace platform {

bool signature_verdict(const std::string& file, std::uint32_t& verdict) {
    std::wstring wide;
    if (!windows::system_name(file, wide)) {
        return false;
    }
    // Opened first, so that a missing or unreadable file is said as such,
    // not as a verdict; WinVerifyTrust reads the handle given.
    const HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return windows::fail_with_last_error();
    }
    WINTRUST_FILE_INFO info {};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = wide.c_str();
    info.hFile = handle;
    WINTRUST_DATA data {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    // No certificate revocation list fetched from the network.
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE: no window to ask the user in.
    verdict = static_cast<std::uint32_t>(
        ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data));
    ::CloseHandle(handle);
    return true;
}

} // namespace platform
