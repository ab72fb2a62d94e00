// The page's side of the native bridge, put into the top frame before the
// page's own scripts run. The channel object's own methods stay private:
// the page sees MVNativeClient.invokeMethod and addEventListener only.
(function () {
    "use strict";
    var nonce = "@NONCE@";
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

    var client = {
        invokeMethod: function (name) {
            var args = Array.prototype.slice.call(arguments, 1);
            if (native) {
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

    new QWebChannel(qt.webChannelTransport, function (channel) {
        var object = channel.objects["@OBJECT@"];
        object.nativeEvent.connect(dispatch);
        native = object;
        pending.forEach(function (call) {
            native.invokeMethod(nonce, call[0], call[1]);
        });
        pending = [];
    });
})();
