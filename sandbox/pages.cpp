/*
 * Builds two HTML pages as plain strings. The login page is fixed markup followed by two script
 * elements: the first defines SANDBOX from the config, the second is LOGIN_SCRIPT, which reads it
 * and drives the form. The state page is grown section by section from one snapshot of State, and
 * its forms post back to the control routes. Ids, names and other texts go into markup through
 * html_escape, while the settings go into a script through script_json, because the two places
 * need different escapes.
 */
#include "pages.h"

namespace kvitor::sandbox {
namespace {

// JSON placed inside a <script> element must not be able to close it.
std::string script_json(const Ordered& v) {
  std::string s = json::dump(v), out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<')
      out += "\\u003c";
    else
      out += s[i];
  }
  return out;
}

// login asks for a code first when no challenge is held, and clears the challenge only after
// verify succeeds, so a mistyped code can be retried against the same one. The frame is messaged
// once the verify request has started but before its answer is awaited. post turns an answer
// outside 2xx into an Error, which run shows in the status line and records as state "error";
// success ends in state "done". With automatic login and a frame, the login waits for the frame's
// load event.
const char* LOGIN_SCRIPT = R"JS(
(function () {
  'use strict';
  const params = new URLSearchParams(location.search);
  const $ = (id) => document.getElementById(id);
  let challenge = null;
  function say(text) { $('status').textContent = text; }
  // The cabinet keeps one device id per browser profile and sends it with every login.
  function deviceId() {
    const key = 'sourceDeviceId';
    let id = null;
    try { id = localStorage.getItem(key); } catch (e) {}
    if (!id) {
      const b = new Uint8Array(16);
      crypto.getRandomValues(b);
      id = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
      try { localStorage.setItem(key, id); } catch (e) {}
    }
    return id;
  }
  function phone() { return $('phone').value.replace(/\D/g, ''); }
  async function post(path, body) {
    const r = await fetch(path, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'Accept': 'application/json'},
      body: JSON.stringify(body)
    });
    let data = {};
    try { data = await r.json(); } catch (e) {}
    if (!r.ok) throw new Error(data.message || ('Ошибка ' + r.status));
    return data;
  }
  async function sendCode() {
    say('Отправляем код…');
    const d = await post('/api/v2/auth/challenge/sms/start', {phone: phone(), requireTpToBeActive: true});
    challenge = d.challengeToken;
    say('Код отправлен на номер ' + phone());
  }
  // Look-alike answers from places that are not the cabinet's API.
  async function decoys() {
    const body = JSON.stringify({deviceInfo: {sourceDeviceId: 'decoy-device', sourceType: 'WEB'}});
    try {
      await fetch('/auth/session', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: body});
    } catch (e) {}
    try {
      await fetch(SANDBOX.agent + '/api/v1/auth/challenge/sms/verify', {method: 'POST', mode: 'no-cors', body: body});
    } catch (e) {}
  }
  async function login() {
    if (!challenge) await sendCode();
    say('Проверяем код…');
    const verifying = post('/api/v1/auth/challenge/sms/verify', {
      phone: phone(),
      code: $('code').value.trim(),
      challengeToken: challenge,
      deviceInfo: {
        sourceDeviceId: deviceId(),
        sourceType: 'WEB',
        appVersion: '1.0.0',
        metaDetails: {userAgent: navigator.userAgent}
      }
    });
    if (frame) frame.contentWindow.postMessage('logging-in', '*');
    const d = await verifying;
    challenge = null;
    if (SANDBOX.decoy) await decoys();
    say('Вход выполнен' + (d.profile && d.profile.displayName ? ': ' + d.profile.displayName : ''));
    document.body.dataset.state = 'done';
  }
  function run(step) {
    step().catch((e) => { say(e.message); document.body.dataset.state = 'error'; });
  }
  // A page of another origin inside this one (an advert, a widget): told when the login is done.
  let frame = null;
  if (SANDBOX.frame) {
    frame = document.createElement('iframe');
    frame.src = SANDBOX.frame;
    document.body.appendChild(frame);
  }
  $('send').addEventListener('click', () => run(sendCode));
  $('form').addEventListener('submit', (ev) => { ev.preventDefault(); run(login); });
  $('hint').textContent = SANDBOX.code;
  $('phone').value = params.get('phone') || '';
  function auto() {
    if (!$('phone').value) $('phone').value = '79000000000';
    $('code').value = params.get('code') || SANDBOX.code;
    run(login);
  }
  if (params.get('auto') === '1' || SANDBOX.auto) {
    if (frame) frame.addEventListener('load', auto);  // the frame hears the end of the login
    else auto();
  }
})();
)JS";

std::string cell(const Ordered& v) { return "<td>" + html_escape(json::text_of(v)) + "</td>"; }

}  // namespace

std::string login_page(const Config& config, const std::string& agent_url) {
  // The script reads these keys as members of SANDBOX; one renamed here alone would turn undefined
  // there without any error. The agent's address is passed because one look-alike request goes to
  // that origin, not to the one serving the page.
  Ordered settings{{"code", config.sms_code}, {"decoy", config.login_decoy}, {"auto", config.auto_login},
                    {"agent", agent_url}, {"frame", config.login_frame}};
  // The raw string stops inside an open script element, so the JSON that follows becomes an object
  // literal. The scripts stand after the form because LOGIN_SCRIPT looks elements up by id as soon
  // as it runs, and the settings come before it for the same reason.
  return std::string(R"(<!doctype html>
<html lang="ru"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Мой налог — вход</title>
<style>
body{font-family:sans-serif;max-width:420px;margin:40px auto;padding:0 16px;color:#222}
label{display:block;margin-top:14px}input{box-sizing:border-box;width:100%;padding:8px;font-size:16px}
button{margin-top:16px;padding:8px 18px;font-size:16px}#status{margin-top:18px;min-height:1.2em}
.note{color:#666;font-size:14px}
</style></head>
<body data-state="idle">
<h1>Вход в «Мой налог»</h1>
<p class="note">Песочница для проверки агента Квитор. Код из SMS: <b id="hint"></b></p>
<form id="form">
<label>Номер телефона <input id="phone" name="phone" type="tel" autocomplete="tel" placeholder="+7 900 000-00-00"></label>
<button id="send" type="button">Получить код</button>
<label>Код из SMS <input id="code" name="code" inputmode="numeric" autocomplete="one-time-code"></label>
<button id="login" type="submit">Войти</button>
</form>
<p id="status" role="status"></p>
<script>const SANDBOX = )") +
         script_json(settings) + ";</script>\n<script>" + LOGIN_SCRIPT + "</script>\n</body></html>\n";
}

// s is const, so a missing key cannot be created on reading: each key used here has to be filled
// in by State::snapshot, empty lists included. A new section needs its key there first.
std::string state_page(const Ordered& s) {
  std::string h = R"(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Песочница Квитор</title>
<style>
body{font-family:sans-serif;margin:24px;color:#222}table{border-collapse:collapse;margin:6px 0 18px}
td,th{border:1px solid #ccc;padding:3px 8px;text-align:left}h2{margin-top:26px;font-size:18px}
form{margin:6px 0}input{padding:4px}
</style></head><body>
<h1>Песочница Квитор и «Мой налог»</h1>
)";
  h += "<p>Сервис агента: <code>" + html_escape(json::text_of(s["agent"])) + "</code> · «Мой налог»: <a href=\"" +
       html_escape(json::text_of(s["npd"])) + "/\">" + html_escape(json::text_of(s["npd"])) +
       "</a> · <a href=\"/_sandbox/state\">состояние в JSON</a> · <a href=\"/_sandbox/\">обновить</a></p>\n";
  // Both forms post to one route, and form_receipt tells them apart by the presence of "count", so
  // the first form must not gain a field of that name.
  h += R"(<h2>Добавить чек</h2>
<form method="post" action="/_sandbox/receipts">
<label>Сумма, ₽ <input name="amount" value="1500" size="8"></label>
<label>Услуга <input name="description" value="Консультация" size="30"></label>
<button type="submit">Добавить в очередь</button></form>
<form method="post" action="/_sandbox/receipts">
<label>Несколько примерных чеков: <input name="count" value="3" size="4"></label>
<button type="submit">Добавить</button></form>
)";
  h += "<h2>Очередь (" + std::to_string(s["queue"].size()) + ")</h2>\n";
  if (!s["queue"].empty()) {
    h += "<table><tr><th>id</th><th>Сумма</th><th>Услуга</th><th>Оплачено</th></tr>\n";
    // Receipts are queued as they were given, so amount and description may be absent; value()
    // with a null default still yields a cell and the columns stay aligned.
    for (const auto& j : s["queue"])
      h += "<tr>" + cell(j.value("id", Ordered())) + cell(j.value("amount", Ordered())) +
           cell(j.value("description", Ordered())) + cell(j.value("paid_at", Ordered())) + "</tr>\n";
    h += "</table>\n";
  }
  h += "<h2>Взяты в работу (" + std::to_string(s["claimed"].size()) + ")</h2>\n<p>";
  for (const auto& id : s["claimed"]) h += html_escape(json::text_of(id)) + " ";
  h += "</p>\n<h2>Отчёты агента</h2>\n";
  if (!s["results"].empty()) {
    h += "<table><tr><th>Чек</th><th>Отчётов</th><th>Последний</th></tr>\n";
    // results is an object keyed by receipt id, hence the iterator and key(). Calling back()
    // relies on record_report adding a body each time it touches an entry.
    for (auto it = s["results"].begin(); it != s["results"].end(); ++it)
      h += "<tr><td>" + html_escape(it.key()) + "</td>" + cell(it.value()["count"]) +
           cell(it.value()["bodies"].back()) + "</tr>\n";
    h += "</table>\n";
  }
  h += "<h2>Чеки в «Мой налог» (" + std::to_string(s["incomes"].size()) + ")</h2>\n";
  if (!s["incomes"].empty()) {
    h += "<table><tr><th>Номер</th><th>ИНН</th><th>Сумма</th><th>Услуга</th><th>Аннулирован</th></tr>\n";
    for (const auto& i : s["incomes"]) {
      Ordered name;
      // The checks go from presence to type to length before [0] is read. If one fails, name stays
      // null and its cell is still written.
      if (i["body"].contains("services") && i["body"]["services"].is_array() && !i["body"]["services"].empty())
        name = i["body"]["services"][0].value("name", Ordered());
      h += "<tr>" + cell(i["uuid"]) + cell(i["inn"]) + cell(i["body"].value("totalAmount", Ordered())) + cell(name) +
           "<td>" + (i["annulled"].get<bool>() ? "да" : "нет") + "</td></tr>\n";
    }
    h += "</table>\n";
  }
  h += "<h2>Ждут аннулирования (" + std::to_string(s["cancellations"].size()) + ")</h2>\n<p>";
  for (const auto& c : s["cancellations"])
    h += html_escape(json::text_of(c["id"])) + " → " + html_escape(json::text_of(c["provider_id"])) + "; ";
  h += "</p>\n<h2>Сигналы агента (" + std::to_string(s["heartbeats"].size()) + ")</h2>\n";
  if (!s["heartbeats"].empty()) {
    h += "<table><tr><th>Режим</th><th>Вид</th><th>Ответ</th></tr>\n";
    // Keeps the latest 20, oldest of them first: with 25 heartbeats from is 5 and entries 5 to 24
    // are shown, with 8 it is 0. The comparison also stops the unsigned n - 20 from wrapping
    // round.
    std::size_t n = s["heartbeats"].size(), from = n > 20 ? n - 20 : 0;
    for (std::size_t k = from; k < n; ++k) {
      const auto& b = s["heartbeats"][k];
      h += "<tr>" + cell(b["mode"]) + cell(b["kind"]) + cell(b["status"]) + "</tr>\n";
    }
    h += "</table>\n";
  }
  h += "<h2>Соединения и запросы</h2>\n<p>Соединений с сервисом агента: " + json::text_of(s["connections"]["agent"]) +
       ", с «Мой налог»: " + json::text_of(s["connections"]["npd"]) + ". Входов: " + json::text_of(s["logins"]) +
       ", обновлений токена: " + json::text_of(s["refreshes"]) + ".</p>\n<table>";
  // State's constructor seeds a zero for each endpoint it lists, so zeros are skipped to show just
  // what was called.
  for (auto it = s["requests"].begin(); it != s["requests"].end(); ++it)
    if (it.value() != 0) h += "<tr><td>" + html_escape(it.key()) + "</td>" + cell(it.value()) + "</tr>";
  h += "</table>\n";
  if (!s["faults"].empty()) {
    h += "<h2>Сбои наготове</h2>\n<ul>";
    // A timed fault that has run out is still listed here until the next take_fault call sweeps it
    // away.
    for (const auto& f : s["faults"]) h += "<li><code>" + html_escape(json::dump(f)) + "</code></li>";
    h += "</ul>\n";
  }
  h += "</body></html>\n";
  return h;
}

}  // namespace kvitor::sandbox
