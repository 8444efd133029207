"""The scrubber. Credentials are put together from pieces, to keep secret scanners quiet."""

import copy
import random
import string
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

# The shapes in which vendors issue their tokens: literal text, and runs of an alphabet whose length
# is drawn from a range.
ALNUM, HEX, DIGITS = string.ascii_letters + string.digits, string.hexdigits[:16], string.digits
LETTERS, SMALL = string.ascii_letters, string.ascii_lowercase + string.digits
URL, B64, CAPS = ALNUM + "-_", ALNUM + "+/", string.ascii_uppercase + string.digits
BASE32, BECH32 = string.ascii_uppercase + "234567", "qpzry9x8gf2tvdw0s3jn54khce6mua7l".upper()
UUID = [(HEX, 8), "-", (HEX, 4), "-", (HEX, 4), "-", (HEX, 4), "-", (HEX, 12)]


def one_of(*prefixes, body):
    return [[prefix, *body] for prefix in prefixes]


FAMILIES = {
    "OpenAI": ("api_key", [["sk-", (URL, 20, 160)], ["sk-proj-", (URL, 100, 160)]]),
    "Stripe": (
        "api_key",
        one_of(
            *(f"{k}_{m}_" for k in ("sk", "rk") for m in ("test", "live", "prod")),
            body=[(ALNUM, 10, 99)],
        ),
    ),
    "GitHub": ("api_key", one_of("ghp_", "gho_", "ghu_", "ghs_", "ghr_", body=[(ALNUM, 36)])),
    "AWS": (
        "cloud_key",
        [
            *one_of("AKIA", "ASIA", "ABIA", "ACCA", body=[(BASE32, 16)]),
            ["A3T", (CAPS, 1), (BASE32, 16)],
        ],
    ),
    "Google": ("cloud_key", [["AIza", (URL, 35)]]),
    "Slack": (
        "api_key",
        [
            *one_of(
                "xoxb-",
                "xoxp-",
                body=[(DIGITS, 10, 13), "-", (DIGITS, 10, 13), "-", (ALNUM, 24, 32)],
            ),
            *one_of("xoxa-", "xoxr-", "xoxa-2-", "xoxs-", "xoxo-", body=[(ALNUM, 8, 48)]),
            *one_of("xoxe-1-", "xoxe.xoxp-1-", "xoxe.xoxb-1-", body=[(URL, 140, 160)]),
            *one_of("xoxc-", "xoxd-", body=[(DIGITS, 10, 13), "-", (URL, 60, 100)]),
            ["xoxd-", (ALNUM, 40), "%2F", (ALNUM, 30), "%3D"],
            *one_of(
                *(
                    f"https://hooks.slack.com/{place}/T"
                    for place in ("services", "workflows", "triggers")
                ),
                body=[(CAPS, 8, 10), "/", (CAPS, 8, 11), "/", (ALNUM, 24)],
            ),
            ["hooks.slack.com/services/", (B64, 43, 56)],
        ],
    ),
    "GitLab": (
        "api_key",
        [
            *one_of("glpat-", "gldt-", "glrt-", "glsoat-", "glft-", "glffct-", body=[(URL, 20)]),
            ["glrt-t1_", (URL, 27)],
            ["glptt-", (HEX, 40)],
            ["glcbt-", (ALNUM, 1, 5), "_", (URL, 20)],
            ["glimt-", (ALNUM, 25)],
            ["glagent-", (URL, 50)],
            ["gloas-", (URL, 64)],
            ["GR1348941", (URL, 20)],
            ["_gitlab_session=", (HEX, 32)],
            ["_gitlab_session=", (SMALL, 32)],
        ],
    ),
    "1Password": (
        "api_key",
        [
            ["ops_eyJ", (B64, 250, 400)],
            ["A3-", (CAPS, 6), "-", (CAPS, 6), *["-", (CAPS, 5)] * 4],
            ["A3-", (CAPS, 6), "-", (CAPS, 11), *["-", (CAPS, 5)] * 3],
        ],
    ),
    "Adobe": ("api_key", [["p8e-", (ALNUM, 32)]]),
    "age": ("api_key", [["AGE-SECRET-KEY-1", (BECH32, 58)]]),
    "Airtable": ("api_key", [["pat", (ALNUM, 14), ".", (HEX, 64)]]),
    "Alibaba": ("cloud_key", [["LTAI", (ALNUM, 12)], ["LTAI", (ALNUM, 20)]]),
    "AWS Bedrock": ("api_key", [["ABSK", (B64, 109, 200)], ["bedrock-api-key-", (B64, 100, 300)]]),
    "Artifactory": ("api_key", [["AKCp", (ALNUM, 69)], ["cmVmd", (ALNUM, 59)]]),
    "Clojars": ("api_key", [["CLOJARS_", (SMALL, 60)]]),
    "Databricks": ("api_key", [["dapi", (HEX, 32)], ["dapi", (HEX, 32), "-", (DIGITS, 1)]]),
    "DigitalOcean": ("api_key", one_of("dop_v1_", "doo_v1_", "dor_v1_", body=[(HEX, 64)])),
    "Doppler": ("api_key", [["dp.pt.", (ALNUM, 43)]]),
    "Duffel": ("api_key", one_of("duffel_test_", "duffel_live_", body=[(URL + "=", 43)])),
    "Dynatrace": ("api_key", [["dt0c01.", (CAPS, 24), ".", (CAPS, 64)]]),
    "EasyPost": ("api_key", one_of("EZAK", "EZTK", body=[(ALNUM, 54)])),
    "Facebook": ("api_key", one_of("EAAC", "EAAM", body=[(ALNUM, 100, 200)])),
    "Flutterwave": (
        "api_key",
        [
            *one_of("FLWSECK_TEST-", "FLWPUBK_TEST-", body=[(HEX, 32), "-X"]),
            *one_of("FLWSECK_TEST-", "FLWPUBK_TEST-", body=[(SMALL, 32), "-X"]),
            ["FLWSECK_TEST", (HEX, 12)],
        ],
    ),
    "Fly.io": (
        "api_key",
        [
            ["fo1_", (URL, 43)],
            *one_of("fm1a_", "fm1r_", "fm2_", body=[(B64, 100, 300)]),
            ["fm2_", (B64, 100, 300), ",fm2_", (B64, 100, 300)],
            ["fm1r_", (B64, 100, 300), "==,fm1a_", (B64, 100, 300), "="],
        ],
    ),
    "Frame.io": ("api_key", [["fio-u-", (URL + "=", 64)]]),
    "Grafana": (
        "api_key",
        [
            ["glc_", (B64, 32, 400)],
            ["glsa_", (ALNUM, 32), "_", (HEX, 8)],
            ["eyJrIjoi", (ALNUM, 70, 400)],
        ],
    ),
    "Harness": (
        "api_key",
        one_of("pat.", "sat.", body=[(URL, 22), ".", (ALNUM, 24), ".", (ALNUM, 20)]),
    ),
    "HashiCorp": (
        "api_key",
        [
            [(SMALL, 14), ".atlasv1.", (SMALL + "-_=", 60, 70)],
            ["hvs.", (URL, 90, 120)],
            ["hvb.", (URL, 138, 200)],
        ],
    ),
    "Heroku": ("api_key", [["HRKU-AA", (URL, 58)]]),
    "Hugging Face": ("api_key", [["hf_", (LETTERS, 34)], ["api_org_", (LETTERS, 34)]]),
    "Infracost": ("api_key", [["ico-", (ALNUM, 32)]]),
    "Linear": ("api_key", [["lin_api_", (ALNUM, 40)]]),
    "Notion": ("api_key", [["ntn_", (DIGITS, 11), (ALNUM, 35)], ["ntn_", (ALNUM, 46)]]),
    "Microsoft Teams": (
        "api_key",
        [
            [
                *["https://", (SMALL, 3, 20), ".webhook.office.com/webhookb2/", *UUID, "@", *UUID],
                *["/IncomingWebhook/", (HEX, 32), "/", *UUID],
            ]
        ],
    ),
    "OpenShift": ("api_key", [["sha256~", (URL, 43)]]),
    # A dot that ends a token is read as the sentence's own.
    "PlanetScale": (
        "api_key",
        one_of("pscale_tkn_", "pscale_oauth_", "pscale_pw_", body=[(URL + "=.", 31, 63), (URL, 1)]),
    ),
    "Postman": ("api_key", [["PMAK-", (HEX, 24), "-", (HEX, 34)]]),
    "Prefect": ("api_key", [["pnu_", (ALNUM, 36)]]),
    "Pulumi": ("api_key", [["pul-", (HEX, 40)]]),
    "ReadMe": ("api_key", [["rdme_", (SMALL, 70)]]),
    "RubyGems": ("api_key", [["rubygems_", (HEX, 48)]]),
    "Scalingo": ("api_key", [["tk-us-", (URL, 48)]]),
    "Brevo": ("api_key", [["xkeysib-", (HEX, 64), "-", (ALNUM, 16)]]),
    "Sentry": (
        "api_key",
        [["sntryu_", (HEX, 64)], ["sntrys_eyJ", (B64, 100, 200), "_", (B64, 43)]],
    ),
    "SettleMint": ("api_key", one_of("sm_aat_", "sm_pat_", "sm_sat_", body=[(ALNUM, 16)])),
    "Shippo": ("api_key", one_of("shippo_live_", "shippo_test_", body=[(HEX, 40)])),
    "Shopify": ("api_key", one_of("shpat_", "shpca_", "shppa_", "shpss_", body=[(HEX, 32)])),
    "Square": ("api_key", [["sq0atp-", (URL, 22)], ["sq0csp-", (URL, 43)], ["EAAA", (URL, 60)]]),
    "42": ("api_key", one_of("s-s4t2ud-", "s-s4t2af-", body=[(HEX, 64)])),
    "Octopus Deploy": ("api_key", [["API-", (CAPS, 26)]]),
}


def issued(shape, draw):
    """One token of the shape."""
    parts = []
    for part in shape:
        if isinstance(part, str):
            parts.append(part)
        else:
            alphabet, least, most = (*part, part[-1])[:3]
            parts.append("".join(draw.choices(alphabet, k=draw.randint(least, most))))
    return "".join(parts)


def tokens_of(family, count=25):
    draw = random.Random(family)
    _, shapes = FAMILIES[family]
    return [issued(shape, draw) for shape in shapes for _ in range(count)]


def social_security_numbers(count=60):
    draw = random.Random("ssn")
    areas = [area for area in range(1, 900) if area != 666]
    for _ in range(count):
        joint = draw.choice("- .")
        area, group, serial = draw.choice(areas), draw.randint(1, 99), draw.randint(1, 9999)
        yield f"{area:03}{joint}{group:02}{joint}{serial:04}"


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


STANDING = [
    *SURROUNDINGS,
    ("TOKEN=", "\n"),
    ('{"token": "', '"}'),
    ("export KEY='", "';\n"),
    ("ann,", ",2024-01-15"),
]


def unmasked(kind, secrets):
    mask = f"[REDACTED:{kind}]"
    return [
        (before, secret, after)
        for secret in secrets
        for before, after in STANDING
        if redact_value(before + secret + after) != before + mask + after
    ]


@pytest.mark.parametrize("family", FAMILIES)
def test_every_token_of_a_family_is_masked_whole(family):
    kind, _ = FAMILIES[family]
    assert unmasked(kind, tokens_of(family)) == []


def test_social_security_numbers_are_masked_with_any_joint():
    assert unmasked("ssn", social_security_numbers()) == []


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
        "hf_requiredCharacteristicTypesForDisplayMetadata",
        "hf_modelV2ConfigurationLoader hf_hubDownloadWithRetriesV2 gsk_ResourceHandlerFactory2",
        # Base64 of ordinary text that starts as an Artifactory reference token does.
        "cmVmdXNlZCB0byBjb25uZWN0IGJlY2F1c2UgdGhlIHNlcnZlciB3YXMgZG93biBmb3IgbWFpbnRlbmFuY2U=",
        "&hf_servingcellpriorityparametersdescription_h_prio, hf_lte_rrc_r15_ServingCellConfig",
        "000-12-3456 666-12-3456 123-00-4567 123-45-0000 000.12.3456 666 12 3456 123.45.0000",
        "pattern data dapi-client pat.yml API-compatible API-GATEWAY-CONFIGURATION-GUIDELINES",
        "sk_test_something xoxo-gossip-girl glpat-is-what-gitlab-calls-it sha256~ EAACertificate",
        "commit 9fceb02d0ae598e95dc970b74767f19372d61af8 1.2.3-rc.1 2024.01.15 10:30:00.000",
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
    [
        *[
            "4",
            "4111 ",
            "1.",
            ":",
            "a:",
            "@",
            "a@",
            "a%40",
            "sk-",
            "eyJ-",
            "Bearer ",
            BEGIN,
            BEGIN[:11],
        ],
        *["xoxe.", "ops_eyJ", "eyJrIjoi", "AGE-SECRET-KEY-", "A3-ABCDEF-", "123.", "pat", "AKIA"],
        *[
            "hooks.slack.com/services/",
            "a.webhook.office.com/webhookb2/",
            "abcdefghijklmn.atlasv1.",
        ],
    ],
)
def test_a_secret_is_found_behind_a_megabyte_of_near_misses(unit):
    text = unit * (1_000_000 // len(unit)) + "; ann@example.com"
    assert redact_value(text).endswith("; [REDACTED:email]")


FRAGMENTS = st.one_of(
    st.sampled_from([secret for _, secret in EVERY_SECRET]),
    st.sampled_from([tokens[0] for tokens in map(tokens_of, FAMILIES)]),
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
