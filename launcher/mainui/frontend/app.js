// The launcher's front end: sign-in at the sign-in service, the game list
// and the game state the launcher reports.
(function () {
    "use strict";
    var query = new URLSearchParams(window.location.search);
    var authApi = query.get("authApi") || "";
    var gameApi = query.get("gameApi") || "";
    var native = window.MVNativeClient;

    function $(id) { return document.getElementById(id); }

    function show(view) {
        $("signin-view").hidden = view !== "signin";
        $("games-view").hidden = view !== "games";
    }

    // Lets the game service see the launch-token cookie.
    function pingGameApi() {
        if (!gameApi) return;
        fetch(gameApi + "/fe/ping", {mode: "no-cors", credentials: "include"}).catch(function () {});
    }

    function renderGames(games) {
        var list = $("games");
        list.innerHTML = "";
        games.forEach(function (game) {
            var item = document.createElement("li");
            var name = document.createElement("span");
            name.textContent = game.game_name;
            var button = document.createElement("button");
            button.className = "primary";
            button.id = "launch-" + game.game_id;
            button.textContent = "启动游戏";
            button.addEventListener("click", function () {
                native.invokeMethod("launchGame", game.game_id, game.game_name, "", "", "0");
            });
            item.appendChild(name);
            item.appendChild(button);
            list.appendChild(item);
        });
        document.body.setAttribute("data-games", String(games.length));
    }

    function loadGames() {
        renderGames(Array.isArray(window.MORVA_GAMES) ? window.MORVA_GAMES : []);
    }

    function signIn() {
        var openId = $("openid").value.trim();
        var ticket = $("ticket").value.trim();
        $("signin-error").textContent = "";
        var url = authApi + "/capi/login/v1/oauth?login_mode=2&code=" + encodeURIComponent(ticket) +
            "&openid=" + encodeURIComponent(openId);
        // The answer holds the session key and the launch token: never kept
        // in the browser's cache.
        fetch(url, {cache: "no-store"}).then(function (r) { return r.json(); }).then(function (reply) {
            if (reply.code !== 0 || typeof reply.morva_token !== "string") {
                $("signin-error").textContent = "登录失败（" + reply.code + "）";
                return;
            }
            var info = reply.session_info || {};
            native.invokeMethod("userCodeLoginSuccess", openId, String(info.userid || ""), reply.morva_token,
                String(reply.session_key || ""));
            document.body.setAttribute("data-signed-in", "1");
            show("games");
        }).catch(function (e) {
            $("signin-error").textContent = "登录失败";
            console.error("sign-in: " + e);
        });
    }

    native.addEventListener("UpdateGameStatus", function (event) {
        $("game-state").textContent = event.status + " " + event.gameId;
        $("game-state").className = "state-" + event.status;
        document.body.setAttribute("data-game-state", event.status + " " + event.gameId);
    });
    native.addEventListener("UserSignOut", function () {
        document.body.removeAttribute("data-signed-in");
        show("signin");
    });

    $("signin").addEventListener("click", signIn);
    $("signout").addEventListener("click", function () { native.invokeMethod("signOut"); });
    $("close").addEventListener("click", function () { native.invokeMethod("closeWindow"); });
    $("minimize").addEventListener("click", function () { native.invokeMethod("minimizeWindow"); });
    $("about").addEventListener("click", function () { native.invokeMethod("showAbout"); });
    $("titlebar").addEventListener("mousedown", function (e) {
        if (e.target === $("titlebar") || e.target.className === "logo") native.invokeMethod("dragWindow");
    });

    loadGames();
    pingGameApi();
    show(query.get("token") ? "games" : "signin");
    document.body.setAttribute("data-ready", "1");
})();
