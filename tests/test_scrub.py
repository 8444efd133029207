"""The scrubber. Credentials are put together from pieces, to keep secret scanners quiet."""

import copy
from collections import OrderedDict, namedtuple

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarvon_observe.decisions.local_eval import redact_value

BODY = "a1B2c3D4" * 5
JWT = "ey" + "JhbGciOiJIUzI1NiJ9.ey" + "JzdWIiOiIxIn0.c2ln-bmF0_dXJl"
BEGIN = "-----BEGIN RSA PRIVATE" + " KEY-----"
END = "-----END RSA PRIVATE" + " KEY-----"
LINE = "MIIE" + "ow+/Ab12cd" * 6

SECRETS = {
    "api_key": [
        "sk-" + BODY,
        "sk-" + "proj-Ab_" + BODY + "-x",
        "sk-" + "x" * 24,
        "sk_" + "live_" + BODY,
        "ghp" + "_" + BODY,
        "github" + "_pat_11AB_" + BODY,
        "xox" + "b-1234-5678-" + BODY,
        "SG" + "." + BODY + "." + BODY,
    ],
    "cloud_key": ["AK" + "IA" + "Q7" * 8, "AI" + "za" + BODY[:35]],
    "jwt": [JWT],
    "private_key": [
        f"{BEGIN}\n{LINE}\nAb==\n{END}",
        f"{BEGIN}\\n{LINE}\\n{END}",
        f"{BEGIN}\nabc\ndef\n{END}".replace("RSA", "PGP").replace("KEY", "KEY BLOCK"),
    ],
    "ssn": ["123-45-6789", "123 45 6789"],
    "card": ["4111111111111111", "5555-5555-5555-4444", "3782 822463 10005", "2223003122003222"],
    "email": ["ann@example.com", "nick.b+tag@mail.example.co.uk", "josé@bücher.de", "7@163.com"],
    "ip": [
        "10.0.0.1",
        "255.255.255.255",
        "2001:0db8:85a3:0000:0000:8a2e:0370:7334",
        "2001:db8::8a2e:370:7334",
        "2001:db8::",
        "fe80::1",
        "::1",
        "::ffff:192.0.2.1",
    ],
}
EVERY_SECRET = [(kind, secret) for kind, secrets in SECRETS.items() for secret in secrets]

SURROUNDINGS = [
    ("", ""),
    ("It is ", ". Next"),
    ('"', '",'),
    ("b'", "'"),
    ("([", "])"),
    ("<", ">"),
    ("id:", ": refused"),
    ("_", "!"),
    ("https://host/path?key=", "&page=2"),
    ("line\\n", "\\nline"),
    ("é: ", "\0"),
    ("\\u662f", "\\u3002"),
    ("密钥是", "谢谢"),
    ("\ud800", "\udfff"),
    ("🔑", "🔑"),
]


@pytest.mark.parametrize(("kind", "secret"), EVERY_SECRET, ids=[kind for kind, _ in EVERY_SECRET])
def test_a_secret_is_masked_whatever_surrounds_it(kind, secret):
    for before, after in SURROUNDINGS:
        assert redact_value(before + secret + after) == f"{before}[REDACTED:{kind}]{after}"


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        (f"use bearer {BODY}+/==.", "use bearer [REDACTED:bearer_token]."),
        (f"Bearer {JWT} ok", "Bearer [REDACTED:bearer_token] ok"),
        ('"Authorization": "Bearer abc"', '"Authorization": "Bearer [REDACTED:bearer_token]"'),
        (f"AWS_SECRET_ACCESS_KEY={BODY};", "AWS_SECRET_ACCESS_KEY=[REDACTED:cloud_key];"),
        (JWT[:30], "[REDACTED:jwt]"),
        (f"{BEGIN}\n{LINE}\n{LINE[:9]}", "[REDACTED:private_key]"),
        (f"{BEGIN}\n{LINE}\n{LINE[:9]}... and so on", "[REDACTED:private_key]... and so on"),
        (f"{BEGIN}\nProc-Type: 4,ENCRYPTED\n\n> {LINE}\n> {LINE}", "[REDACTED:private_key]"),
        (f"{BEGIN} is its first line", "[REDACTED:private_key] is its first line"),
        ("10.0.0.1:8080 http://[::1]:80", "[REDACTED:ip]:8080 http://[[REDACTED:ip]]:80"),
        ("10.0.0.1-10.0.0.9/24", "[REDACTED:ip]-[REDACTED:ip]/24"),
        ("root@10.0.0.1", "root@[REDACTED:ip]"),
        ("no. 12 4111 1111 1111 1111 12/29", "no. 12 [REDACTED:card] 12/29"),
        ("o'neil@example.com,b@example.com", "[REDACTED:email],[REDACTED:email]"),
        (
            "?to=ann%40example.com&n=%204111111111111111",
            "?to=[REDACTED:email]&n=%20[REDACTED:card]",
        ),
        ("10.0.0.1.123-45-6789", "[REDACTED:ip].[REDACTED:ssn]"),
    ],
    ids=lambda text: text[:24],
)
def test_a_mask_covers_the_secret_and_no_more(text, expected):
    assert redact_value(text) == expected


@pytest.mark.parametrize(
    "text",
    [
        "",
        "Ann O'Neil, the bearer of bad news, has bearer responsibilities. Use a Bearer token.",
        "task-list risk-assessment-2024-final-Report sk-learn-compatible-estimators",
        "hf_hub_download_with_retries_v2 npm_config_registry ASIA eyJust secret_access_key=None",
        "2024-01-15T10:30:00.123456+02:00 12:30:45 10:30:00::INFO 20240115103000",
        "1700000000004 1700000000000004 2020 2021 2022 2023",
        "550e8400-e29b-41d4-a716-446655440000 41111111-4111-4111-8111-111111111111",
        "4bf92f3577b34da6a3ce929d0e0e4736 ab4111111111111111 4111111111111111ab",
        "4111111111111112 41111111111111111111 0.4111111111111111 4111111111111111.5",
        "555-123-4567 1123-45-6789 123-45-67890 9-123-45-6789",
        "3.10.12 v1.2.3.4 1.2.3.4.5 256.1.1.1 10.0.19041.1 version 1.2.3.4",
        "std::cout a::b face::add ::abs Vec::<u8>::new f :: Int tests/a.py::test_b",
        "x[::2] x[::1] x[1::2] x[:, ::1] f()[2000::2]",
        "00:1a:2b:3c:4d:5e 43:51:43:a1:b5:fc:8b:b7:0a:3a:a9:b1:0f:66:73:a8",
        "@ann user@localhost react@18.2.0-rc.next a @ b.com @pytest.fixture",
        f"-----BEGIN CERTIFICATE-----\n{LINE}\n-----END CERTIFICATE-----",
    ],
    ids=lambda text: text[:24],
)
def test_harmless_text_is_the_same_object(text):
    assert redact_value(text) is text


def test_the_shape_is_kept_in_new_plain_containers():
    class Name(str):
        pass

    email, mask = "ann@example.com", "[REDACTED:email]"
    pair = namedtuple("pair", "left right")
    others = [None, True, 4111111111111111, 1.5, email.encode(), {email}, Name("Ann")]
    value = OrderedDict({email: [pair(Name(email), {2: email})], "others": others})
    value.move_to_end(email)
    before = copy.deepcopy(value)

    result = redact_value(value)

    assert list(result.items()) == [("others", others), (email, [(mask, {2: mask})])]
    assert (type(result), type(result[email][0])) == (dict, tuple)
    assert result["others"] is not others
    assert all(kept is given for kept, given in zip(result["others"], others, strict=True))
    assert value == before
    assert redact_value(None) is None


def test_a_value_that_contains_itself_is_an_error_not_a_crash():
    in_list, in_dict = [], {}
    in_list.append(in_list)
    in_dict["self"] = in_dict
    for value in (in_list, in_dict):
        with pytest.raises(RecursionError):
            redact_value(value)


@pytest.mark.parametrize(
    "unit",
    ["4", "4111 ", "1.", ":", "a:", "@", "a@", "a%40", "sk-", "eyJ-", "Bearer ", BEGIN, BEGIN[:11]],
)
def test_a_secret_is_found_behind_a_megabyte_of_near_misses(unit):
    text = unit * (1_000_000 // len(unit)) + "; ann@example.com"
    assert redact_value(text).endswith("; [REDACTED:email]")


FRAGMENTS = st.one_of(
    st.sampled_from([secret for _, secret in EVERY_SECRET]),
    st.sampled_from([*".:-_@%' \n[]1a", "\\n", "::", "%20", "Bearer ", BEGIN, END, LINE]),
    st.text(st.characters(), max_size=3),
)
JUMBLES = st.lists(FRAGMENTS, max_size=12).map("".join)


@settings(max_examples=500, deadline=None)
@given(JUMBLES)
def test_scrubbing_twice_changes_nothing_more(text):
    once = redact_value(text)
    assert redact_value(once) is once


@settings(deadline=None)
@given(JUMBLES, st.sampled_from("é\ud800🔑"))
def test_the_width_of_the_characters_makes_no_difference(text, wide):
    assert redact_value(f"{wide};{text}") == f"{wide};{redact_value(text)}"
