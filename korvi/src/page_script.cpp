// The core page script. The key travels only inside this closure: frames do
// not get the script, and page scripts cannot read it, so a direct post to the
// message handler cannot carry it.
#include "page_script.hpp"

#include <nlohmann/json.hpp>

namespace korvi::detail {
namespace {

// A function expression left uncalled here; core_page_script appends the arguments. It defines
// nothing outside the top frame, on a second run, or without the message handler. invoke posts
// key, cmd and args and reads the reply as JSON text: an own "err" property rejects, even with a
// falsy value, otherwise "ok" is the result. Callbacks and listeners draw ids from one counter.
// listen stores the function before it asks the host, so an event that arrives ahead of the reply
// still finds it, and removes it if the request fails. emit walks a copy, so a listener may
// unlisten during delivery.
constexpr const char* script_body = R"JS((function (key, globalObject) {
  'use strict';
  if (window !== window.top) return;
  if (Object.prototype.hasOwnProperty.call(window, '__KORVI_INTERNALS__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.korvi;
  if (!handler || typeof handler.postMessage !== 'function') return;
  const post = Function.prototype.call.bind(handler.postMessage, handler);
  const parse = JSON.parse;
  const callbacks = new Map();
  const listeners = new Map();
  let nextCallback = 1;
  function invoke(cmd, args) {
    const message = { key: key, cmd: String(cmd), args: args === undefined ? {} : args };
    return post(message).then(function (text) {
      const answer = parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
      return answer.ok;
    });
  }
  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }
  function runCallback(id, payload) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(payload);
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function channel(onmessage) { return '__CHANNEL__:' + transformCallback(onmessage, false); }
  function emit(event, payload) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const [id, fn] of Array.from(forEvent)) {
      try { fn({ event: event, id: id, payload: payload }); } catch (e) { setTimeout(function () { throw e; }); }
    }
  }
  function listen(event, fn) {
    const id = nextCallback++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, fn);
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      return function () { return unlisten(event, id); };
    }, function (error) {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
      throw error;
    });
  }
  function unlisten(event, id) {
    const forEvent = listeners.get(event);
    if (forEvent) forEvent.delete(id);
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }
  const internals = Object.freeze({
    invoke: invoke, transformCallback: transformCallback, runCallback: runCallback,
    unregisterCallback: unregisterCallback, channel: channel, emit: emit
  });
  Object.defineProperty(window, '__KORVI_INTERNALS__', { value: internals, enumerable: false, configurable: false, writable: false });
  if (globalObject) {
    const api = {
      core: { invoke: invoke, transformCallback: transformCallback, channel: channel },
      event: { listen: listen, unlisten: unlisten }
    };
    Object.defineProperty(window, '__KORVI__', { value: api, enumerable: true, configurable: false, writable: false });
  }
}))JS";

}  // namespace

// Joins the body to its call, giving a script that ends in ("k", true); for key k with the global
// object enabled. The flag governs only window.__KORVI__; the internals object is defined either
// way.
std::string core_page_script(const std::string& key, bool global_object) {
    // The JSON dump quotes and escapes the key, so a quote or backslash in it cannot end the
    // string literal early. It throws if the key is not valid UTF-8.
    return std::string(script_body) + "(" + nlohmann::json(key).dump() + ", " + (global_object ? "true" : "false") +
           ");\n";
}

}  // namespace korvi::detail
