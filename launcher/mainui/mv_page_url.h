#pragma once

// The front end's page URL: the virtual origin, "/index.html" (or
// "/special.html" when special-edition tags are set) and the client's facts
// as query items in a fixed order (lang, appId, token, userid, sdkVer,
// devId, devType, clientType, clientEnv, payChannel, feVer, gameTags,
// gameApi, authApi, specialVer).

#include <QString>
#include <QUrl>

namespace MORVA {
namespace UI {

struct MVPageFacts {
    QString appId;
    QString token;
    QString userId;
    QString sdkVersion;
    QString deviceId;
    int deviceType = 0;
    int clientType = 0;
    int clientEnv = 0;
    QString payChannel;
    QString featureVersion;
    QString gameTags;
    QString gameApiBase;
    QString authApiBase;
    QString specialTags;
};

QUrl buildPageUrl(const QString& origin, const MVPageFacts& facts);

}  // namespace UI
}  // namespace MORVA
