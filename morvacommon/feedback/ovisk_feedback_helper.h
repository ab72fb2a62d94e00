#pragma once

// Opens the feedback service's web page in the user's browser, handing the
// page the player's user and machine details in its address: a common part
// ("data") encrypted with the page operator's RSA public key and Base64
// encoded, and a custom part ("custom") in clear JSON, both percent-encoded.
// It also remembers the last game the player started, which the page and the
// native feedback form pass on.
//
// Only absolute http and https page addresses are opened.
//
// Threads: UI thread only (the desktop's URL handler lives there); no lock.

#include "outside/corekit/rsa.h"
#include "outside/corekit/singleton.h"

#include <QRect>

#include <map>
#include <string>
#include <vector>

class OviskFeedbackHelper : public corekit::CSingleton<OviskFeedbackHelper> {
    friend class corekit::CSingleton<OviskFeedbackHelper>;

public:
    using Pairs = std::map<std::string, std::string>;

    ~OviskFeedbackHelper() override;

    // Stores the four texts and stamps the start time with the local time
    // now, "%d-%02d-%02d-%02d-%02d-%02d" (year, month, day, hour, minute,
    // second). Called after each successful game start.
    void setLastGameInfo(const std::string& gameId, const std::string& cgsIp, const std::string& proxyIp,
                         const std::string& proxyPort);
    // The five texts, all empty before the first game.
    void getLastGameInfo(std::string& gameId, std::string& cgsIp, std::string& proxyIp,
                         std::string& proxyPort, std::string& startTime) const;

    // openWebsite with "<page base>/page/feedback/win.html?".
    void openFeedbackPage();
    // Builds both parts for the page address and opens the result with the
    // desktop's URL handler; failures are logged, nothing is shown.
    void openWebsite(const std::string& pageUrl);
    // page + separator + "data=" + encoded cipher + "&custom=" + encoded
    // JSON. The separator is "?" when the page holds none, "&" when it ends
    // in neither "&" nor "?", else nothing. False for an empty page or when
    // a part cannot be made.
    bool generateUrl(const std::string& pageUrl, std::string& url, const Pairs& data, const Pairs& custom);

    // The monitor text: "[<w>x<h>,<scale>]" per monitor rectangle (logical
    // pixels), w and h scaled by scale / 100 (truncated).
    static std::string monitorText(const std::vector<QRect>& monitors, int scale);
    // The display scale in percent from the device's physical and logical
    // scales (percent): logical when physical is 100, else physical when
    // logical is 100 or both agree, else 0.
    static int displayScale(int physicalPercent, int logicalPercent);

protected:
    OviskFeedbackHelper();

private:
    // "k=v" for every pair with a non-empty key and value, in key order,
    // joined with "&".
    static std::string joinQuery(const Pairs& pairs);
    // Percent-encodes the joined pairs, encrypts them (PKCS #1 v1.5, so at
    // most the key size minus 11 bytes) and Base64-encodes the cipher into
    // out; size goes in as out's capacity and comes back as the text length.
    bool encryptData(const Pairs& pairs, char* out, unsigned int& size);
    // The pairs as an indented JSON object (keys sorted); false for no pairs.
    static bool customJson(const Pairs& pairs, std::string& json);
    // The monitor text of this machine's screens.
    static std::string screenParameters();

    corekit::CGRsa m_rsa;
    bool m_rsaReady = false;  // a failed key load is tried again at the next use
    std::string m_lastGameId;
    std::string m_lastCgsIp;
    std::string m_lastProxyIp;
    std::string m_lastProxyPort;
    std::string m_lastGameStartTime;
};
