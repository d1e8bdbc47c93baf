#!/usr/bin/env python3
"""Writes the hand-made seed corpora under fuzz/corpus/ (run from anywhere; idempotent).

Each seed is a shape the outside world may send: the normal answer, arrays for objects,
numbers for strings, nulls everywhere, huge numbers, broken UTF-8, deep nesting, non-JSON.
Inputs found by scripts/fuzz that crashed a target are added beside these by hand and are
not touched here.
"""
import json
import os

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def j(value):
    return json.dumps(value, ensure_ascii=False).encode()


def nest(depth, inner=b"1"):
    return b"[" * depth + inner + b"]" * depth


def nest_objects(depth):
    return b'{"a":' * depth + b"null" + b"}" * depth


NOT_JSON = {
    "empty": b"",
    "html-502": b"<html><body><h1>502 Bad Gateway</h1></body></html>",
    "truncated": b'{"inn": "7700", "receipts": [{"id": "r-1", "amo',
    "broken-utf8": b'{"detail": "\xd0\x9f\xd1\x80\xff\xfe \xc0\xaf \xed\xa0\x80"}',
    "lone-surrogate-escape": b'{"id": "\\ud800"}',
    "bom": b"\xef\xbb\xbf{}",
    "nul-bytes": b'{"id": "a\x00b"}',
    "trailing-garbage": b'{"inn": "1"} {"inn": "2"}',
}

SEEDS = {
    "pending": {
        "one-receipt": j({"inn": "770000000001", "receipts": [
            {"id": "r-1", "amount": 1500, "paid_at": "2026-12-15T15:04:05+03:00", "description": "Консультация"}]}),
        "amount-shapes": j({"inn": "770000000001", "receipts": [
            {"id": "a", "amount": "1500.50"}, {"id": "b", "amount": " 12.5 "}, {"id": "c", "amount": -1},
            {"id": "d", "amount": 0}, {"id": "e", "amount": "abc"}, {"id": "f", "amount": "1e400"},
            {"id": "g", "amount": "+3"}, {"id": "h", "amount": True}, {"id": "i", "amount": [1500]},
            {"id": "k", "amount": {"value": 1}}]}),
        "huge-numbers": b'{"inn": 770000000001, "receipts": [{"id": 18446744073709551616, "amount": 1e308},'
                        b' {"id": -9223372036854775809, "amount": 1.7976931348623157e308},'
                        b' {"id": 1.5, "amount": 4.9e-324}, {"id": "z", "amount": 123456789012345678901234567890}]}',
        "numbers-for-strings": b'{"inn": 7.7e11, "receipts": [{"id": 17, "amount": 5, "paid_at": 1765800000,'
                               b' "description": 42}, {"id": true, "amount": 1, "description": [1, 2]}]}',
        "nulls-everywhere": j({"inn": None, "receipts": [
            {"id": None, "amount": None, "paid_at": None, "description": None}, None, {"id": "n", "amount": 1, "paid_at": None}]}),
        "arrays-for-objects": j([{"inn": "1", "receipts": [{"id": "r", "amount": 1}]}]),
        "receipts-not-a-list": j({"inn": "", "receipts": {"id": "r-1", "amount": 1}}),
        "receipts-null": j({"inn": "770000000001", "receipts": None}),
        "jobs-of-every-kind": j({"receipts": [[1, 2], "x", None, 5, True, {}, {"id": ""}, {"id": {"nested": 1}, "amount": 2}]}),
        "ids-that-are-paths": j({"receipts": [{"id": "../../heartbeat", "amount": 1}, {"id": "a/b?c#d", "amount": 1},
                                              {"id": " \r\n%2F", "amount": 1}, {"id": "чек-1", "amount": 1}]}),
        "long-description": j({"receipts": [{"id": "l", "amount": "99.99", "description": "Оплата " * 60},
                                            {"id": "e", "amount": 1, "description": ""},
                                            {"id": "s", "amount": 1, "description": "😀" * 200}]}),
        "paid-at-shapes": j({"receipts": [{"id": "p", "amount": 1, "paid_at": {"date": [1, 2, {"x": None}]}},
                                          {"id": "q", "amount": 1, "paid_at": [None, 1.5, "т"]}]}),
        "duplicate-keys": b'{"inn": "1", "inn": "2", "receipts": [{"id": "a", "id": "b", "amount": 1, "amount": "x"}]}',
        "deep-nesting": b'{"receipts": [{"id": "d", "amount": 1, "paid_at": ' + nest(2000) + b'}]}',
        "deep-objects": b'{"inn": ' + nest_objects(1000) + b'}',
        "error-detail": j({"detail": "Подписка не активна"}),
        "error-detail-number": j({"detail": 409}),
        **NOT_JSON,
    },
    "cancellations": {
        "one-job": j({"cancellations": [{"id": "r-1", "provider_id": "200abc"}]}),
        "null": j({"cancellations": None}),
        "absent": j({}),
        "empty": j({"cancellations": []}),
        "object-for-list": j({"cancellations": {"id": "r-1", "provider_id": "x"}}),
        "string-for-list": j({"cancellations": "r-1"}),
        "arrays-for-objects": j([{"cancellations": []}]),
        "provider-id-shapes": j({"cancellations": [
            {"id": "a", "provider_id": "  padded  "}, {"id": "b", "provider_id": 12345}, {"id": "c", "provider_id": None},
            {"id": "d", "provider_id": ""}, {"id": "e", "provider_id": ["x"]}, {"id": "f"}, {"id": "g", "provider_id": " \t\n "}]}),
        "nulls-everywhere": j({"cancellations": [None, {"id": None, "provider_id": None}, [], 0]}),
        "numbers-for-strings": b'{"cancellations": [{"id": 1e300, "provider_id": 18446744073709551616}, {"id": -0.0, "provider_id": 1.5}]}',
        "ids-that-are-paths": j({"cancellations": [{"id": "../x?y#z", "provider_id": "p"}, {"id": "ид №1", "provider_id": "п"}]}),
        "deep-nesting": b'{"cancellations": [{"id": "d", "provider_id": ' + nest(2000) + b'}]}',
        **{k: v for k, v in NOT_JSON.items() if k in ("empty", "html-502", "broken-utf8", "truncated")},
    },
    "npd_answers": {
        "approved": j({"approvedReceiptUuid": "200abcdef1"}),
        "receipt-uuid-only": j({"receiptUuid": "200abcdef2"}),
        "both-empty": j({"approvedReceiptUuid": "", "receiptUuid": ""}),
        "uuid-shapes": j({"approvedReceiptUuid": None, "receiptUuid": 12345}),
        "uuid-object": j({"approvedReceiptUuid": {"id": "x"}}),
        "already-ru": j({"message": "Чек уже аннулирован"}),
        "already-ru-upper": j({"message": "ЧЕК УЖЕ АННУЛИРОВАН"}),
        "already-en": j({"message": "Receipt already cancelled"}),
        "other-message": j({"message": "Сумма дохода превышает допустимую"}),
        "long-message": j({"message": "Ошибка " * 200}),
        "message-shapes": j({"message": ["уже", "аннул"], "code": 400}),
        "message-number": j({"message": 500}),
        "message-null": j({"message": None}),
        "refresh": j({"token": "access-2", "refreshToken": "refresh-2"}),
        "refresh-token-only": j({"token": "access-3"}),
        "refresh-empty-token": j({"token": "", "refreshToken": "r"}),
        "refresh-number-token": j({"token": 123, "refreshToken": None}),
        "arrays-for-objects": j([{"approvedReceiptUuid": "x", "token": "t", "message": "m"}]),
        "deep-nesting": b'{"message": ' + nest(2000) + b'}',
        "cut-inside-letters": j({"message": "й" * 199 + "😀😀"}),
        **NOT_JSON,
    },
    "amount": {
        "whole": b"1500", "fraction": b"1500.50", "blanks": b" \t12.5\n", "plus": b"+3", "negative": b"-1",
        "zero": b"0", "neg-zero": b"-0.0", "dot-first": b".5", "dot-last": b"5.", "exponent": b"1e3",
        "neg-exponent": b"1E-3", "overflow": b"1e400", "underflow": b"1e-400", "subnormal": b"4.9e-324",
        "max": b"1.7976931348623157e308", "inf": b"inf", "nan": b"nan", "hex": b"0x10", "comma": b"1,5",
        "separator": b"1_000", "empty": b"", "blanks-only": b"   ", "trailing": b"12abc",
        "long-digits": b"0.1000000000000000055511151231257827021181583404541015625",
        "many-digits": b"9" * 400, "big-integer": b"18446744073709551616", "quoted": b'"1500.5"',
        "signs": b"+-1", "exponent-only": b"e5", "dot-only": b".", "cyrillic": "пять".encode(),
        "broken-utf8": b"1\xff5",
    },
    "manifest": {
        "newer": j({"version": "1.1", "page": "https://kvitor.ru/agent/", "notes": "Исправления"}),
        "newer-blanks": j({"version": "  1.1  "}),
        "same": j({"version": "1.0.1"}),
        "older": j({"version": "1.0.0"}),
        "longer": j({"version": "1.0.1.0"}),
        "bad-versions": j({"version": "v1.2"}), "beta": j({"version": "1.2-beta"}),
        "five-digits": j({"version": "99999.1"}), "one-part": j({"version": "1"}),
        "five-parts": j({"version": "1.0.0.0.0"}), "version-number": b'{"version": 1.1}',
        "version-null": j({"version": None}), "version-array": j({"version": [1, 2]}),
        "other-site": j({"version": "2.0", "page": "https://evil.example/agent/"}),
        "look-alike-site": j({"version": "2.0", "page": "https://kvitor.ru.evil.example/agent/"}),
        "user-part": j({"version": "2.0", "page": "https://kvitor.ru@evil.example/"}),
        "origin-without-slash": j({"version": "2.0", "page": "https://kvitor.ru"}),
        "page-number": j({"version": "2.0", "page": 7}),
        "long-notes": j({"version": "2.0", "notes": "Н" * 1000}),
        "notes-shapes": j({"version": "2.0", "notes": {"ru": "x"}}),
        "arrays-for-objects": j([{"version": "9.9"}]),
        "version-pair": b"1.2.31.2.3",
        "version-pair-newer": b"2.0.11.0.1",
        "deep-nesting": b'{"version": "2.0", "notes": ' + nest(2000) + b'}',
        **{k: v for k, v in NOT_JSON.items() if k in ("empty", "html-502", "broken-utf8", "bom")},
    },
    "outbox": {
        "one-report": j([{"path": "/api/agent/receipts/r-1/result",
                          "body": {"status": "registered", "provider_id": "200a", "receipt_url": "https://x/print"},
                          "added": 1765800000}]),
        "three-reports": j([{"path": "/api/agent/receipts/a/result", "body": {"status": "failed", "error": "fns_500"}, "added": 1},
                            {"path": "/api/agent/receipts/b/cancel-result", "body": {"status": "canceled"}, "added": 2},
                            {"path": "/api/agent/receipts/c/result", "body": {"status": "failed", "error": "inn_mismatch"}, "added": 3}]),
        "broken-reports-first": j([{"body": {}}, {"path": 5}, {"path": ""}, None, "x", [],
                                   {"path": "/api/agent/receipts/d/result"}, {"body": {}}]),
        "body-shapes": j([{"path": "/p1", "body": []}, {"path": "/p2", "body": None}, {"path": "/p3", "body": "text"},
                          {"path": "/p4", "body": 1.5}]),
        "object-for-list": j({"path": "/x", "body": {}}),
        "null": b"null", "number": b"5", "string": j("outbox"),
        "huge-added": b'[{"path": "/x", "body": {}, "added": 1e308}, {"path": "/y", "added": 18446744073709551616}]',
        "cyrillic": j([{"path": "/api/agent/receipts/чек/result", "body": {"error": "Сумма превышает лимит"}}]),
        "deep-nesting": b'[{"path": "/x", "body": ' + nest(2000) + b'}]',
        **{k: v for k, v in NOT_JSON.items() if k in ("empty", "truncated", "broken-utf8", "bom", "trailing-garbage")},
    },
    "settings": {
        "guard-on": j({"no_sleep": True}),
        "guard-off-extra": j({"no_sleep": False, "window": {"x": 10, "y": [1, 2]}, "имя": "значение"}),
        "list": j([1, 2]), "string": j("settings"), "number": b"5", "null": b"null",
        "guard-text": j({"no_sleep": "yes"}),
        "duplicate-keys": b'{"no_sleep": true, "no_sleep": false}',
        "huge-numbers": b'{"a": 1e308, "b": 18446744073709551616, "c": -9223372036854775809, "d": -0.0}',
        "deep-nesting": b'{"a": ' + nest(2000) + b'}',
        **{k: v for k, v in NOT_JSON.items() if k in ("empty", "truncated", "broken-utf8", "bom", "nul-bytes")},
    },
    "secrets": {
        "token": j("agent-token-0123456789abcdef"),
        "session": j({"token": "access-1", "refresh_token": "refresh-1", "device_id": "dev-1",
                      "inn": "770000000001", "created_at": 1765800000}),
        "session-numbers-for-strings": b'{"token": 1, "refresh_token": 2.5, "device_id": true, "inn": 770000000001,'
                                       b' "created_at": "yesterday"}',
        "session-nulls": j({"token": None, "refresh_token": None, "device_id": None, "inn": None, "created_at": None}),
        "session-array": j([{"token": "x"}]),
        "raw-token": b"agent-token-0123456789abcdef",
        "token-number": b"123456789012345678901234567890",
        "null": b"null",
        "deep-nesting": b'{"device_id": ' + nest(2000) + b'}',
        **{k: v for k, v in NOT_JSON.items() if k in ("empty", "truncated", "broken-utf8", "bom", "nul-bytes")},
    },
    # Byte 0 picks the URL (8: it follows, up to a NUL), byte 1 the status and content type
    # (status index + 5 * content-type index; 0 is 200 "application/json").
    "login_traffic": {
        "auth-answer": b"\x00\x00" + j({"token": "t-1", "refreshToken": "r-1", "profile": {"inn": "770000000001"}}),
        "auth-answer-charset": b"\x01\x05" + j({"token": "t", "refreshToken": "r", "profile": {"inn": 770000000001}}),
        "device-request": b"\x00\x00" + j({"deviceInfo": {"sourceDeviceId": "  dev-1 \n", "sourceType": "WEB"}}),
        "device-data": b"\x00\x00" + j({"deviceInfo": {}, "deviceData": {"sourceDeviceId": "dev-2"}}),
        "shapes": b"\x00\x00" + j({"token": 5, "refreshToken": ["r"], "profile": "770000000001",
                                     "deviceInfo": {"sourceDeviceId": 17}}),
        "profile-array": b"\x00\x00" + j({"token": None, "refreshToken": "r", "profile": [{"inn": "1"}]}),
        "nulls": b"\x00\x00" + j({"token": None, "refreshToken": None, "profile": None, "deviceInfo": None}),
        "html-page": b"\x02\x0a<html>refreshToken</html>",
        "look-alike-host": b"\x04\x00" + j({"token": "t", "refreshToken": "r"}),
        "not-ok": b"\x00\x03" + j({"token": "t", "refreshToken": "r"}),
        "url-in-input": b"\x08\x00https://lknpd.nalog.ru/api/v1/auth/token\x00" + j({"refreshToken": "r"}),
        "url-odd": b"\x08\x00https://lknpd.nalog.ru?/api/\x00" + j({"refreshToken": "r"}),
        "url-no-scheme": b"\x08\x00lknpd.nalog.ru/api/v1\x00{}",
        "taxpayer": b"\x00\x00" + j({"inn": "770000000001", "fio": "Иванов"}),
        "broken-utf8": b"\x00\x00" + NOT_JSON["broken-utf8"],
        "deep": b"\x00\x00" + nest_objects(2000),
    },
    "json": {
        "object": j({"a": 1, "б": "текст", "c": [True, False, None, 1.5, -0.0], "d": {}}),
        "escapes": b'"\\u0130\\u0041\\u00c9\\u0401\\u1e9e\\ud83d\\ude00 \\n\\t\\"\\\\ \\/"',
        "cases": "İSTANBUL ÀÉÎ ĹŇŹŽŸ ΆΈΉΊΌΎΏ ΑΣΩ ЀЁЏ АЯ ѠѲ Ӏ ӁӍ ӐԮ ԱՖ ḀẔ ẞ ẠỸ ＡＺ".encode(),
        "numbers": b"[0, -0, -0.0, 1e308, 1.7976931348623157e308, 4.9e-324, 18446744073709551615, 18446744073709551616,"
                   b" -9223372036854775808, -9223372036854775809, 1E+2, 0.1]",
        "overflow": b"[1e400]",
        "overlong": b"\xc0\xaf\xe0\x80\xaf",
        "utf16-surrogate-bytes": b"\xed\xa0\x80\xed\xbf\xbf",
        "beyond-unicode": b"\xf4\x90\x80\x80\xf8\x88\x80\x80\x80",
        "truncated-sequences": "абв".encode()[:-1] + b" " + "😀".encode()[:3],
        "stray-continuation": b"\x80\xbf abc \x80",
        "deep-arrays": nest(5000),
        "deep-objects": nest_objects(2000),
        "string": j("Оплата услуги"),
        "duplicate-keys": b'{"a": 1, "a": 2}',
        **NOT_JSON,
    },
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(ROOT, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, "seed-" + name), "wb") as f:
                f.write(data)
    print("wrote", sum(len(s) for s in SEEDS.values()), "seeds for", len(SEEDS), "targets")


if __name__ == "__main__":
    main()
