"""tovrel.toolkit.text_rules where it once read texts otherwise than the engine (the expected
values are the engine's, from tool_text_rules; tests/checks/text_parity_check.py
compares the two on many more texts)."""
import struct

import pytest

from tovrel.toolkit import text_rules as T
from tovrel.toolkit.weights import Config


@pytest.mark.parametrize("name, snake", [
    ("नमस्ते", "नमस_ते"),               # a vowel sign: Alphabetic, though not a letter category
    ("getⒶWeather", "get_Ⓐ_weather"),   # a circled letter: Alphabetic and Uppercase, a symbol category
    ("getⓐweather", "getⓐweather"),
    ("ⅫHours", "Ⅻ_hours"),              # a Roman numeral: Alphabetic and Uppercase
    ("ǅungla", "ǅungla"),               # title case: neither Uppercase nor Lowercase
    ("ʰmodifierʼLetter", "ʰmodifierʼletter"),
    ("cafe\u0301Menu", "cafe_menu"),    # a combining mark that is not Alphabetic
    ("x²y", "x²y"),
])
def test_snake_case_uses_the_engine_properties(name, snake):
    assert T.to_snake_case(name) == snake


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


@pytest.mark.parametrize("text, bits", [
    ("1.0000000596046448", 0x3F800001),            # above halfway from 1 to the next f32, though its double is halfway
    ("1.0000000596046447", 0x3F800000),
    ("1.000000059604644775390625", 0x3F800000),    # exactly halfway: to even
    ("1.000000178813934326171875", 0x3F800002),    # exactly halfway: to even
    ("-1.0000000596046448", 0xBF800001),
    ("3.4028235677973366e38", 0x7F7FFFFF),         # just below the overflow threshold
    ("3.4028235677973367e38", 0x7F800000),
    ("7.006492321624085e-46", 0x00000000),         # half the smallest subnormal: to even
    ("7.006492321624086e-46", 0x00000001),
    (" 2.5\t", 0x40200000),
    ("-0", 0x80000000),
    ("1_0", 0x00000000),                           # not the engine's syntax: no score
])
def test_scores_are_rounded_once(text, bits):
    tok = T.Tokenizer("a\t%s\n" % text)
    assert f32_bits(tok.scores[0]) == bits


def test_rope_theta_is_read_as_the_engine_reads_it():
    assert Config.from_metadata({"rope_theta": "1.0000000596046448"}).rope_theta == struct.unpack(
        "<f", struct.pack("<I", 0x3F800001))[0]
    # unreadable for the engine (blanks, underscores): the default
    assert Config.from_metadata({"rope_theta": "5e5 "}).rope_theta == 10000.0
    assert Config.from_metadata({"rope_theta": "1_0"}).rope_theta == 10000.0
