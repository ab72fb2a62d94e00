#pragma once

// The kinds and codes of IUserCallback::onUserEvent, one line of meaning
// each. An event carries subCode 0 and no data block unless its line says
// otherwise. The accounts that raise each code say when they do.

namespace cg::client::user {

// kind: the operation an event belongs to.
enum UserEventKind {
    kUserEventSignOut = 1,
    kUserEventQrCodeLogin = 2,
    kUserEventCodeLogin = 3,   // sign-in with a one-time code
    kUserEventAutoLogin = 4,   // auto-login list and quick login
    kUserEventLocalLogin = 5,  // local login list and local login
    kUserEventUserInfo = 6,    // user info and session key
};

enum UserEventCode {
    // Kind 2, QR-code sign-in.
    kQrCodeStateScanned = 50101,     // the SDK reported QR-code state 4
    kQrCodeNotStarted = 50103,       // subCode: error number of the precode request, or 0
    kQrCodePictureReady = 50107,     // block: the picture as served
    kQrCodeStateConfirming = 50108,  // the SDK reported QR-code state 2
    kQrCodeNotObtained = 50111,      // subCode: SDK result code or 0
    kQrCodeLoginFailed = 50112,      // subCode: SDK result code or 0

    // Kind 3, sign-in with a one-time code.
    kCodeNotAccepted = 50201,        // subCode: server code or 0
    kCodeLoginOk = 50202,            // signed in
    kSessionRequestFailed = 50204,   // subCode: transport error number
    kSessionReplyNotJson = 50205,    // the session reply is not a JSON object
    kSessionReplyNoCode = 50206,     // the session reply lacks code or message
    kSessionRefused = 50207,         // subCode: server code
    kSessionReplyNoSession = 50208,  // the session reply lacks session_info or session_key

    // Kind 4, auto-login list and quick login.
    kAutoLoginListRefused = 50301,  // the SDK refused to send the list
    kAutoLoginListEmpty = 50302,
    kAutoLoginList = 50303,            // block: the packed list
    kAutoLoginListUnreadable = 50304,  // subCode: SDK result code or 0
    kQuickLoginNotRequested = 50305,   // subCode: error number
    kQuickLoginFailed = 50306,         // subCode: SDK result code

    // Kind 5, local login list and local login.
    kLocalLoginListRefused = 50401,     // the SDK refused to send the list
    kLocalLoginList = 50403,            // block: the packed list
    kLocalLoginListUnreadable = 50404,  // subCode: SDK result code or 0
    kLocalLoginNotStarted = 50405,      // subCode: 0, or the SDK's refusal code
    kLocalLoginFailed = 50406,          // subCode: SDK result code

    // Kind 1, sign-out.
    kSignedOut = 50501,
    kSignOutFailed = 50502,  // subCode: SDK result code

    // Kind 6, user info and session key.
    kUserInfoStored = 50601,
    kUserInfoUnreadable = 50602,  // subCode: SDK result code or 0
    // subCode: error number or service code of the session-key request, or
    // 0; 1 without an SDK; 2 when the SDK refused.
    kSessionKeyNotObtained = 50603,
};

}  // namespace cg::client::user
