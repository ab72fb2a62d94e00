// The page's side of the native bridge, put into the top frame before the
// page's own scripts run. The channel object's own methods stay private:
// the page sees MVNativeClient.invokeMethod and addEventListener only.
//
// This source goes into every top-frame document and holds no secret. The
// nonce that native calls must carry is asked from the front end's scheme
// handler, which gives it to the front end's own origin only; calls made
// before it and the channel are there wait in a bounded queue.
(function () {
    "use strict";
    // Not a safeguard (the handler is): other documents get no client.
    if (window.location.origin !== "@ORIGIN@") return;
    var nonce = null;
    var native = null;
    var pending = [];
    var listeners = {};
    var kMaxPending = 64;

    function dispatch(name, properties) {
        var list = listeners[name];
        if (!list) return;
        list.slice().forEach(function (listener) {
            try {
                listener(properties);
            } catch (e) {
                console.error("MVNativeClient listener: " + e);
            }
        });
    }

    function flush() {
        if (!native || nonce === null) return;
        pending.forEach(function (call) {
            native.invokeMethod(nonce, call[0], call[1]);
        });
        pending = [];
    }

    var client = {
        invokeMethod: function (name) {
            var args = Array.prototype.slice.call(arguments, 1);
            if (native && nonce !== null) {
                native.invokeMethod(nonce, String(name), args);
            } else if (pending.length < kMaxPending) {
                pending.push([String(name), args]);
            }
        },
        addEventListener: function (name, listener) {
            if (typeof listener !== "function") return;
            (listeners[name] = listeners[name] || []).push(listener);
        },
        removeEventListener: function (name, listener) {
            var list = listeners[name];
            if (!list) return;
            var i = list.indexOf(listener);
            if (i >= 0) list.splice(i, 1);
        }
    };
    Object.freeze(client);
    Object.defineProperty(window, "MVNativeClient", {value: client, writable: false, configurable: false});

    var request = new XMLHttpRequest();
    request.open("GET", "@NONCE_URL@");
    request.onload = function () {
        if (request.status !== 200 || !request.responseText) {
            console.error("MVNativeClient: no bridge nonce");
            return;
        }
        nonce = request.responseText;
        flush();
    };
    request.onerror = function () {
        console.error("MVNativeClient: no bridge nonce");
    };
    request.send();

    new QWebChannel(qt.webChannelTransport, function (channel) {
        var object = channel.objects["@OBJECT@"];
        object.nativeEvent.connect(dispatch);
        native = object;
        flush();
    });
})();
