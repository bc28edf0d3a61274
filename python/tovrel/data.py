"""Synthetic tool-calling data: everyday assistant tools, requests and target calls.

`Generator(seed, split)` yields `Example`s: a request, a tools JSON text as a caller
would write it (1 to 4 tools, the target among distractors; names in snake_case,
camelCase or kebab-case; plain or wrapped as {"type":"function","function":{...}};
compact or spaced) and the target call, compact JSON {"name":...,"arguments":{...}}
with the snake-case tool name, as the engine generates it before restoring names.

Argument values are copied from the request (text spans, numbers, dates and times),
or are enum values and booleans named by a word of the request.

The "heldout" split differs from "train" in three ways: argument values come from a
reserved fifth of every value pool; tool sets of two or more tools come from a
reserved part of all combinations that training never shows; and half of its
requests use phrasings (templates, openings, closings) that training never uses.

`variety=1` (training only; 0 gives the original training stream draw for draw)
widens the training phrasings so that span boundaries and copying are learnt
rather than recalled: a few hundred openings and closings built from parts, a
share of requests written as "intent, then parameter names and values" in any
order, and made-up values spelt from random letters (any case), codes and
values borrowed from other pools. None of it uses a held-out template, opening
or closing. `variety=2` adds about fifteen more phrasings per tool and more openings and
closings (again none of them held out). `variety=3` adds a much wider set of openings
and closings (greetings, ways of addressing the assistant, polite leads, thanks, tag
questions, conditions, urgency), none sharing a word with a held-out one. `variety=4`
adds still more phrasings per tool, openings and closings under the same rules.
`variety=5` also makes up a quarter of the text values from the words of the training
phrasings themselves ("the", "to", "at", "my", "note", "hotel", ...), mixed with pool
words and invented ones: a value may hold words that elsewhere lead up to or follow a
value, so its end has to be read from what follows it in the request rather than from
the kind of word. No such value equals a held-out one, and none uses a word of thanks
or a word that only a held-out opening or closing uses.
`variety=6` adds phrasings that ask for each tool in other words (synonyms of its
verbs and nouns, slang, indirect requests) and more openings and closings, many of
them trailing clauses with no comma, under the same rules as variety 4. Its
made-up values also draw on the words of those phrasings.
`variety=7` adds, written the same way, phrasings that go on past their last value (a
reason, a purpose, a time frame, a second sentence) and more openings and closings,
so that where a value ends is read from the request and not from a closing seen before.
`variety=8` draws more of the made-up text values from the words of the phrasings, and
makes them longer (two words or more), so that a value holding words such as "up",
"and" or "is" is copied whole even when the phrasing goes on after it.
"""
from __future__ import annotations

import functools
import json
import random
import re
import string
import zlib
from dataclasses import dataclass

# ---------------------------------------------------------------- value pools

POOLS: dict[str, list[str]] = {
    "city": """Paris London Tokyo Berlin Madrid Rome Chicago Boston Seattle Denver Austin Toronto Sydney
Dublin Oslo Vienna Prague Lisbon Cairo Mumbai Delhi Seoul Bangkok Lima Bogota Nairobi Athens Warsaw
Helsinki Zurich Munich Miami Phoenix Atlanta Houston Dallas Portland Vancouver Montreal Melbourne Auckland
Singapore Istanbul Moscow Kyoto Osaka Barcelona Amsterdam Brussels Copenhagen Stockholm Budapest Edinburgh
Glasgow Manchester Naples Florence Venice Marseille Lyon Hanoi Jakarta Manila Santiago Havana Reykjavik
Krakow Seville Valencia Porto Geneva Hamburg Cologne Frankfurt Milan Turin Nice Bordeaux Calgary Ottawa
Quebec Perth Brisbane Adelaide Wellington Dubai Doha Riyadh Beirut Amman Tunis Casablanca Accra Lagos Dakar""".split()
    + ["New York", "San Francisco", "Los Angeles", "Las Vegas", "Hong Kong", "Cape Town", "Buenos Aires",
       "Mexico City", "Rio de Janeiro", "Tel Aviv", "San Diego", "New Orleans", "Salt Lake City", "Kuala Lumpur",
       "Sao Paulo", "St Louis", "Abu Dhabi", "Ho Chi Minh City", "El Paso", "Santa Fe"],
    "person": """Anna Ben Carla David Emma Frank Grace Henry Irene Jack Karen Leo Maria Noah Olivia Peter Quinn
Rachel Sam Tina Umar Vera Will Xena Yusuf Zoe Alice Bob Chloe Daniel Elena Felix Gina Hugo Isla James Kate
Liam Mia Nina Oscar Paula Ravi Sofia Tom Ursula Victor Wendy Yara Zack Aisha Bruno Clara Diego Eva Fatima
George Hannah Ivan Julia Kenji Lucas Mei Nora Omar Priya Rosa Stefan Theo Lena Marco Ines Jonas Freya Arjun
Chen Dmitri Elif Hana Kofi Lars Maya Nikos Pablo Sven""".split()
    + ["mom", "dad", "my sister", "my brother", "Anna Schmidt", "John Smith", "Maria Garcia", "Dr Patel",
       "Aunt Lucy", "Uncle Bob", "my boss", "Sarah Lee", "Tom Baker", "Mike Chen", "Laura Rossi"],
    "message": ["I'm running late", "see you at dinner", "call me back when you can", "happy birthday",
                "the meeting moved to Monday", "I'll be there in ten minutes", "don't forget the tickets",
                "can you pick up some milk", "good luck today", "thanks for everything", "are we still on for lunch",
                "I landed safely", "let's meet at the cafe", "the kids are asleep", "I miss you",
                "running five minutes behind", "bring the charger please", "dinner is ready",
                "the package arrived", "see you tomorrow morning", "I left the keys at home", "congrats on the new job",
                "what time is the game", "please call the plumber", "I'm on my way", "traffic is terrible",
                "let me know when you are free", "the report is done", "meet me at the station",
                "I got the tickets", "happy anniversary", "feel better soon", "the car is fixed",
                "we need more coffee", "the flight is delayed", "can we talk later", "nice work on the demo",
                "I will call you tonight", "the door code is changed", "lunch is on me today"],
    "title": ["team meeting", "dentist appointment", "lunch with Sara", "project review", "yoga class",
              "doctor visit", "birthday party", "book club", "parent teacher meeting", "car service",
              "coffee with Ben", "budget planning", "piano lesson", "job interview", "weekly sync",
              "haircut", "soccer practice", "dinner with the Smiths", "flight to Rome", "quarterly review",
              "movie night", "design workshop", "gym session", "vet appointment", "family call",
              "sprint planning", "wedding rehearsal", "tax meeting", "study group", "farmers market"],
    "task": ["call Anna", "take out the trash", "pay rent", "water the plants", "buy flowers", "feed the cat",
             "renew my passport", "book a haircut", "send the invoice", "pick up the dry cleaning",
             "check the oven", "take my medicine", "charge the laptop", "call the bank", "walk the dog",
             "return the library books", "order more printer ink", "submit the report", "stretch",
             "email the landlord", "move the car", "defrost the chicken", "back up my phone",
             "buy a birthday card", "call grandma", "cancel the gym membership", "pack lunch",
             "check the mail", "pay the electricity bill", "drink some water", "lock the back door",
             "clean the fridge", "start the laundry", "schedule the vet", "print the tickets"],
    "item": ["milk", "eggs", "bread", "bananas", "coffee", "olive oil", "rice", "butter", "apples", "cheese",
             "tomatoes", "pasta", "yogurt", "orange juice", "paper towels", "dish soap", "chicken", "onions",
             "garlic", "toothpaste", "batteries", "sunscreen", "tea", "honey", "spinach", "carrots", "flour",
             "sugar", "peanut butter", "cereal", "shampoo", "lemons", "avocados", "salmon", "chocolate",
             "light bulbs", "trash bags", "napkins", "almonds", "oat milk"],
    "list_name": ["groceries", "shopping", "todo", "packing", "weekend", "hardware store", "party", "camping",
                  "pharmacy", "office supplies", "holiday", "gifts", "chores", "reading", "errands"],
    "query": ["best pizza nearby", "how tall is Mount Everest", "cheap flights to Lisbon", "weather radar",
              "python list comprehension", "how to boil an egg", "opening hours of the museum",
              "latest phone reviews", "symptoms of flu", "history of the Roman empire", "hiking trails nearby",
              "how to fix a flat tire", "best sci fi books", "population of Canada", "easy pancake recipe",
              "train times to Boston", "how to tie a tie", "electric car prices", "yoga for beginners",
              "distance to the moon", "who painted the Mona Lisa", "local farmers markets", "how to grow tomatoes",
              "best coffee grinder", "how do vaccines work", "nearest gas station", "free online courses",
              "how to learn guitar", "tallest building in the world", "meaning of life"],
    "language": ["Spanish", "French", "German", "Italian", "Japanese", "Portuguese", "Chinese", "Korean",
                 "Dutch", "Russian", "Arabic", "Hindi", "Swedish", "Greek", "Turkish", "Polish", "Norwegian",
                 "Danish", "Finnish", "Czech", "Hungarian", "Thai", "Vietnamese", "Hebrew", "Indonesian"],
    "phrase": ["good morning", "where is the station", "thank you very much", "how much does this cost",
               "I would like a coffee", "where is the bathroom", "nice to meet you", "see you later",
               "I am lost", "can you help me", "the bill please", "what time is it", "I love this city",
               "do you speak English", "one ticket please", "good night", "I am allergic to nuts",
               "where can I buy water", "the food was great", "happy new year", "excuse me", "I need a doctor",
               "how are you", "it is very hot today", "my name is Sam", "open the window please"],
    "music": ["jazz", "the Beatles", "Taylor Swift", "classical music", "lo fi beats", "Bohemian Rhapsody",
              "Miles Davis", "some rock", "Beyonce", "relaxing piano", "Daft Punk", "Hotel California",
              "Adele", "workout music", "Mozart", "country music", "Coldplay", "Billie Eilish", "hip hop",
              "Bob Marley", "Nina Simone", "rain sounds", "Radiohead", "summer hits", "Queen",
              "Fleetwood Mac", "Bach cello suites", "ABBA", "blues", "Ed Sheeran"],
    "place": ["the airport", "Central Station", "the nearest pharmacy", "123 Main Street", "the city library",
              "Union Square", "the office", "the stadium", "the beach", "the hospital", "Grand Central",
              "the zoo", "my hotel", "the museum", "the town hall", "42 Oak Avenue", "the mall", "the harbor",
              "the train station", "the university", "the park", "the old town", "the conference center",
              "Pier 39", "the bus terminal", "10 Downing Street", "the ferry dock", "home", "the gym", "work"],
    "room": ["kitchen", "bedroom", "living room", "office", "garage", "bathroom", "hallway", "basement",
             "dining room", "kids room", "guest room", "porch", "attic", "study", "patio"],
    "device": ["speaker", "TV", "headphones", "soundbar", "kitchen speaker", "car stereo", "laptop", "phone",
               "bedroom speaker", "tablet"],
    "subject": ["quarterly report", "project update", "meeting notes", "vacation plans", "invoice 2231",
                "job application", "weekend trip", "contract draft", "team lunch", "budget questions",
                "new website", "holiday schedule", "welcome aboard", "follow up", "photos from Saturday",
                "lease renewal", "conference agenda", "sales figures", "thank you", "interview feedback"],
    "restaurant": ["Luigi's", "The Green Table", "Sakura Sushi", "Blue Lagoon", "Taco Loco", "Le Petit Bistro",
                   "The Oak Room", "Golden Dragon", "Casa Maria", "Spice Garden", "The Burger Joint",
                   "Olive Tree", "Noodle House", "The Fish Market", "Bella Napoli", "Harbor Grill",
                   "Curry Palace", "The Corner Cafe", "Seoul Kitchen", "Mama Rosa", "The Steakhouse",
                   "Pho Saigon", "Falafel King", "Bistro 22", "The Vegan Spot"],
    "symbol": ["AAPL", "MSFT", "GOOG", "AMZN", "TSLA", "NVDA", "META", "IBM", "ORCL", "NFLX", "INTC", "AMD",
               "DIS", "NKE", "KO", "PEP", "JPM", "BAC", "WMT", "COST", "UBER", "SHOP", "SAP", "ADBE", "CRM"],
    "topic": ["sports", "technology", "politics", "science", "business", "health", "climate", "football",
              "space", "movies", "music", "travel", "education", "economy", "art", "food", "gaming",
              "elections", "tennis", "energy", "medicine", "startups", "fashion", "cars", "weather"],
    "dish": ["lasagna", "pad thai", "chicken curry", "banana bread", "tomato soup", "beef stew", "risotto",
             "pancakes", "caesar salad", "fried rice", "chili", "apple pie", "tacos", "ramen", "falafel",
             "meatballs", "guacamole", "mac and cheese", "shakshuka", "veggie burger", "paella", "hummus",
             "carrot cake", "fish tacos", "minestrone"],
    "word": ["serendipity", "ephemeral", "ubiquitous", "melancholy", "quixotic", "resilience", "eloquent",
             "paradigm", "nostalgia", "benevolent", "cacophony", "ambiguous", "pragmatic", "euphoria",
             "lucid", "meticulous", "candor", "zenith", "ineffable", "gregarious", "sonder", "petrichor",
             "hubris", "laconic", "verbose"],
    "activity": ["running", "cycling", "swimming", "yoga", "rowing", "hiking", "walking", "weight lifting",
                 "tennis", "boxing", "pilates", "climbing", "dancing", "skiing", "jogging", "basketball",
                 "spinning", "stretching", "kayaking", "skating"],
    "note_title": ["ideas", "shopping thoughts", "meeting recap", "book quotes", "gift ideas", "travel plan",
                   "recipe notes", "passwords hint", "garden plan", "weekly goals", "podcast list",
                   "car maintenance", "movie list", "journal", "work todo"],
    "note_body": ["buy a new lamp for the office", "call the plumber on Friday", "try the new ramen place",
                  "finish chapter three", "plant tulips in spring", "ask about the budget", "renew insurance",
                  "learn ten new words a day", "book the cabin for August", "check tire pressure",
                  "watch the documentary about whales", "start running three times a week",
                  "send photos to grandma", "clean the garage this weekend", "read more poetry",
                  "fix the leaking tap", "look into solar panels", "organize the closet",
                  "practice guitar every evening", "visit the new art gallery"],
    "currency": ["USD", "EUR", "GBP", "JPY", "CAD", "AUD", "CHF", "CNY", "INR", "MXN", "SEK", "NOK", "BRL",
                 "KRW", "SGD", "NZD", "ZAR", "TRY", "PLN", "DKK"],
    "unit_pair": ["kilometers|miles", "miles|kilometers", "pounds|kilograms", "kilograms|pounds",
                  "celsius|fahrenheit", "fahrenheit|celsius", "liters|gallons", "gallons|liters",
                  "inches|centimeters", "centimeters|inches", "feet|meters", "meters|feet", "ounces|grams",
                  "grams|ounces", "cups|milliliters", "yards|meters", "acres|hectares", "hours|minutes",
                  "minutes|seconds", "kilobytes|megabytes"],
    "domain": ["example.com", "mail.com", "work.org", "company.io", "school.edu", "home.net"],
    "airline_city": [],
}
POOLS["airline_city"] = POOLS["city"]

MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
          "November", "December"]
DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]


_ONSETS = ["b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w", "z", "br", "ch",
           "dr", "fl", "gr", "kl", "pr", "sh", "st", "th", "tr", "sl", ""]
_VOWELS = ["a", "e", "i", "o", "u", "ai", "ea", "ou", "y", "io"]
_CODAS = ["n", "r", "s", "t", "l", "m", "x", "nd", "rk", "st", "ng"]


def _split_pool(values: list[str], split: str) -> list[str]:
    if split == "heldout":
        return [v for i, v in enumerate(values) if i % 5 == 2]
    return [v for i, v in enumerate(values) if i % 5 != 2]


# ---------------------------------------------------------------- tool families

@dataclass
class Param:
    name: str
    kind: str            # string, integer, number, boolean, enum, time, date
    source: str = ""     # pool name for strings; "lo-hi" for numbers
    enum: tuple = ()
    true_words: tuple = ()
    false_words: tuple = ()
    desc: str = ""


@dataclass
class Family:
    name: str
    desc: str
    params: list
    templates: list       # strings with {param} slots; {param+} / {param-} for booleans


def P(name, kind, source="", enum=(), t=(), f=(), desc=""):
    return Param(name, kind, source, tuple(enum), tuple(t), tuple(f), desc)


FAMILIES: list[Family] = [
    Family("get_weather", "Get the weather forecast for a city",
           [P("city", "string", "city", desc="City name"), P("unit", "enum", enum=("celsius", "fahrenheit")),
            P("days", "integer", "1-10")],
           ["what's the weather in {city}", "weather in {city} in {unit}", "will it rain in {city} this week",
            "give me the {days} day forecast for {city}", "how hot is it in {city} in {unit}",
            "forecast for {city} for the next {days} days in {unit}", "is it cold in {city} right now",
            "tell me the temperature in {city}"]),
    Family("set_timer", "Start a countdown timer",
           [P("minutes", "integer", "1-120"), P("label", "string", "task")],
           ["set a timer for {minutes} minutes", "start a {minutes} minute timer called {label}",
            "timer {minutes} minutes for {label}", "count down {minutes} minutes",
            "put a {minutes} minute timer on", "remind me in {minutes} minutes with a timer named {label}",
            "I need a timer of {minutes} minutes"]),
    Family("send_message", "Send a text message to a contact",
           [P("recipient", "string", "person"), P("text", "string", "message"),
            P("app", "enum", enum=("sms", "whatsapp", "signal"))],
           ["text {recipient} saying {text}", "send {recipient} a message: {text}",
            "message {recipient} on {app} that {text}", "tell {recipient} {text}",
            "send a {app} to {recipient} saying {text}", "write to {recipient}: {text}",
            "shoot {recipient} a text that says {text}"]),
    Family("create_event", "Add an event to the calendar",
           [P("title", "string", "title"), P("date", "date"), P("time", "time"), P("location", "string", "place")],
           ["schedule {title} on {date} at {time}", "add {title} to my calendar for {date}",
            "put {title} on the calendar {date} at {time} at {location}", "book {title} for {date}",
            "create an event {title} on {date} at {time}", "new calendar entry {title} {date} at {location}",
            "I have {title} on {date} at {time}, add it"]),
    Family("create_reminder", "Create a reminder",
           [P("text", "string", "task"), P("time", "time"), P("date", "date")],
           ["remind me to {text} at {time}", "remind me {date} to {text}", "set a reminder to {text} at {time} {date}",
            "don't let me forget to {text}", "reminder: {text} at {time}", "remind me at {time} to {text}",
            "create a reminder for {date} at {time} to {text}"]),
    Family("convert_units", "Convert a value between units",
           [P("value", "number", "1-500"), P("from_unit", "string", "unit_pair:0"),
            P("to_unit", "string", "unit_pair:1")],
           ["convert {value} {from_unit} to {to_unit}", "how many {to_unit} is {value} {from_unit}",
            "{value} {from_unit} in {to_unit}", "what is {value} {from_unit} in {to_unit}",
            "change {value} {from_unit} into {to_unit}", "I have {value} {from_unit}, how much is that in {to_unit}",
            "express {value} {from_unit} as {to_unit}"]),
    Family("convert_currency", "Convert money between currencies",
           [P("amount", "number", "1-5000"), P("from_currency", "string", "currency"),
            P("to_currency", "string", "currency")],
           ["convert {amount} {from_currency} to {to_currency}", "how much is {amount} {from_currency} in {to_currency}",
            "{amount} {from_currency} to {to_currency}", "exchange {amount} {from_currency} into {to_currency}",
            "what are {amount} {from_currency} worth in {to_currency}", "change {amount} {from_currency} to {to_currency}",
            "I need {to_currency} for {amount} {from_currency}"]),
    Family("web_search", "Search the web",
           [P("query", "string", "query"), P("max_results", "integer", "1-20")],
           ["search for {query}", "look up {query}", "google {query}", "find {max_results} results about {query}",
            "search the web for {query}", "can you find {query}", "show me the top {max_results} results for {query}"]),
    Family("translate_text", "Translate text into another language",
           [P("text", "string", "phrase"), P("target_language", "string", "language"),
            P("source_language", "string", "language")],
           ["translate {text} into {target_language}", "how do you say {text} in {target_language}",
            "translate {text} from {source_language} to {target_language}", "say {text} in {target_language}",
            "what is {text} in {target_language}", "{target_language} translation of {text}",
            "put {text} into {target_language} please"]),
    Family("play_music", "Play music",
           [P("query", "string", "music"), P("shuffle", "boolean", t=("on shuffle", "shuffled"),
                                              f=("in order", "without shuffle"))],
           ["play {query}", "put on {query}", "play {query} {shuffle+}", "I want to hear {query}",
            "play some {query} {shuffle-}", "start {query}", "can you play {query} {shuffle+}"]),
    Family("get_directions", "Get directions to a place",
           [P("destination", "string", "place"), P("origin", "string", "place"),
            P("mode", "enum", enum=("driving", "walking", "transit", "cycling"))],
           ["directions to {destination}", "how do I get to {destination} by {mode}",
            "navigate from {origin} to {destination}", "take me to {destination}",
            "route to {destination} from {origin} {mode}", "show me the way to {destination}",
            "how far is {destination} {mode}"]),
    Family("add_to_list", "Add an item to a list",
           [P("item", "string", "item"), P("list_name", "string", "list_name")],
           ["add {item} to my {list_name} list", "put {item} on the {list_name} list", "add {item} to {list_name}",
            "we need {item}, add it to the {list_name} list", "{list_name} list: add {item}",
            "remember {item} on my {list_name} list", "include {item} in the {list_name} list"]),
    Family("set_thermostat", "Set the thermostat temperature",
           [P("temperature", "integer", "55-85"), P("room", "string", "room")],
           ["set the thermostat to {temperature}", "make the {room} {temperature} degrees",
            "heat the {room} to {temperature}", "change the temperature to {temperature} in the {room}",
            "thermostat {temperature}", "I want it {temperature} degrees in the {room}",
            "cool the house down to {temperature}"]),
    Family("control_lights", "Turn lights on or off",
           [P("room", "string", "room"), P("state", "enum", enum=("on", "off")), P("brightness", "integer", "1-100")],
           ["turn {state} the lights in the {room}", "lights {state} in the {room}",
            "dim the {room} lights to {brightness} percent", "switch the {room} lights {state}",
            "set the {room} lights to {brightness} percent", "turn the {room} lights {state}",
            "{room} lights {state} please"]),
    Family("set_alarm", "Set an alarm",
           [P("time", "time"), P("label", "string", "task"),
            P("repeat_daily", "boolean", t=("every day", "daily"), f=("just once", "only once"))],
           ["wake me up at {time}", "set an alarm for {time}", "alarm at {time} {repeat_daily+}",
            "set an alarm for {time} called {label}", "alarm {time} {repeat_daily-}",
            "I need to get up at {time}", "alarm for {time} to {label}"]),
    Family("call_contact", "Place a phone call",
           [P("contact", "string", "person"), P("speaker", "boolean", t=("on speaker",), f=("not on speaker",))],
           ["call {contact}", "phone {contact}", "call {contact} {speaker+}", "ring {contact}",
            "give {contact} a call", "dial {contact} {speaker-}", "get {contact} on the phone"]),
    Family("send_email", "Send an email",
           [P("to", "string", "email"), P("subject", "string", "subject"), P("body", "string", "message")],
           ["email {to} about {subject}", "send an email to {to} with subject {subject}",
            "write {to} an email about {subject} saying {body}", "mail {to}: {body}",
            "email {to} subject {subject} body {body}", "send {to} a mail about {subject}",
            "compose an email to {to} titled {subject}"]),
    Family("book_restaurant", "Reserve a table at a restaurant",
           [P("restaurant", "string", "restaurant"), P("party_size", "integer", "1-12"), P("time", "time"),
            P("date", "date")],
           ["book a table at {restaurant} for {party_size} at {time}", "reserve {restaurant} for {party_size} people",
            "table for {party_size} at {restaurant} {date} at {time}", "get us a table at {restaurant} {date}",
            "reservation at {restaurant} for {party_size} on {date}", "book {restaurant} at {time}",
            "can you reserve a table for {party_size} at {restaurant}"]),
    Family("book_ride", "Order a taxi ride",
           [P("destination", "string", "place"), P("pickup", "string", "place"),
            P("ride_type", "enum", enum=("standard", "premium", "shared"))],
           ["get me a taxi to {destination}", "order a {ride_type} ride to {destination}",
            "book a cab from {pickup} to {destination}", "I need a ride to {destination}",
            "call a {ride_type} car from {pickup} to {destination}", "taxi to {destination} please",
            "send a car to {pickup} going to {destination}"]),
    Family("get_stock_price", "Get the current price of a stock",
           [P("symbol", "string", "symbol")],
           ["what's the price of {symbol}", "how is {symbol} doing", "stock price for {symbol}",
            "check {symbol} stock", "quote for {symbol}", "how much is {symbol} trading at",
            "show me {symbol} shares"]),
    Family("get_news", "Get the latest news headlines",
           [P("topic", "string", "topic"), P("count", "integer", "1-10")],
           ["news about {topic}", "what's new in {topic}", "give me {count} headlines on {topic}",
            "latest {topic} news", "top {count} {topic} stories", "any {topic} news today",
            "read me the {topic} headlines"]),
    Family("calculate_tip", "Calculate the tip for a bill",
           [P("bill_amount", "number", "5-400"), P("tip_percent", "integer", "5-30")],
           ["what's a {tip_percent} percent tip on {bill_amount}", "calculate tip for {bill_amount}",
            "tip on a bill of {bill_amount} at {tip_percent} percent", "how much should I tip on {bill_amount}",
            "{tip_percent} percent of {bill_amount} for the tip", "work out the tip: {bill_amount} at {tip_percent} percent",
            "split tip {tip_percent} percent bill {bill_amount}"]),
    Family("find_recipe", "Find a recipe",
           [P("dish", "string", "dish"), P("max_minutes", "integer", "10-120"),
            P("vegetarian", "boolean", t=("vegetarian",), f=("with meat",))],
           ["find a recipe for {dish}", "how do I make {dish}", "{vegetarian+} {dish} recipe",
            "recipe for {dish} under {max_minutes} minutes", "show me how to cook {dish}",
            "a quick {dish} recipe in {max_minutes} minutes", "{dish} recipe {vegetarian-}"]),
    Family("track_package", "Track a package by tracking number",
           [P("tracking_number", "string", "tracking")],
           ["track package {tracking_number}", "where is my package {tracking_number}",
            "status of shipment {tracking_number}", "track {tracking_number}",
            "has {tracking_number} arrived yet", "check delivery {tracking_number}",
            "where's parcel {tracking_number}"]),
    Family("set_volume", "Set the volume of a device",
           [P("level", "integer", "0-100"), P("device", "string", "device")],
           ["set the volume to {level}", "volume {level}", "turn the {device} to {level}",
            "make the {device} volume {level}", "change volume to {level} on the {device}",
            "put the volume at {level}", "{device} volume {level} please"]),
    Family("search_flights", "Search for flights",
           [P("origin", "string", "city"), P("destination", "string", "city"), P("date", "date"),
            P("passengers", "integer", "1-6")],
           ["find flights from {origin} to {destination} on {date}", "flights to {destination} {date}",
            "search flights {origin} to {destination} for {passengers} people",
            "I want to fly from {origin} to {destination}", "cheap flights {origin} {destination} on {date}",
            "any flights to {destination} from {origin} {date} for {passengers}",
            "look for a flight to {destination} on {date}"]),
    Family("book_hotel", "Book a hotel room",
           [P("city", "string", "city"), P("check_in", "date"), P("nights", "integer", "1-14"),
            P("guests", "integer", "1-6")],
           ["book a hotel in {city} for {nights} nights", "find me a hotel in {city} from {check_in}",
            "hotel in {city} {check_in} for {nights} nights for {guests} guests", "I need a room in {city}",
            "reserve a hotel room in {city} checking in {check_in}", "{nights} nights in {city} starting {check_in}",
            "stay in {city} for {nights} nights with {guests} guests"]),
    Family("define_word", "Look up the definition of a word",
           [P("word", "string", "word")],
           ["define {word}", "what does {word} mean", "meaning of {word}", "dictionary {word}",
            "look up the word {word}", "definition of {word}", "explain the word {word}"]),
    Family("log_workout", "Log a workout",
           [P("activity", "string", "activity"), P("minutes", "integer", "5-180"), P("calories", "integer", "50-900")],
           ["log {minutes} minutes of {activity}", "I did {activity} for {minutes} minutes",
            "record a {activity} workout of {minutes} minutes burning {calories} calories",
            "add {activity} to my workouts", "track {minutes} minutes {activity}",
            "I burned {calories} calories {activity}", "save a {minutes} minute {activity} session"]),
    Family("create_note", "Create a note",
           [P("title", "string", "note_title"), P("content", "string", "note_body")],
           ["note: {content}", "create a note called {title} saying {content}", "write down {content}",
            "make a note titled {title}: {content}", "save a note {content}", "add to my {title} note {content}",
            "jot down {content}"]),
    Family("get_time", "Get the current time in a city",
           [P("location", "string", "city")],
           ["what time is it in {location}", "current time in {location}", "time in {location}",
            "what's the local time in {location}", "tell me the time in {location}", "clock in {location}",
            "is it late in {location}"]),
    Family("transfer_money", "Send money to a contact",
           [P("amount", "number", "1-2000"), P("recipient", "string", "person"), P("currency", "string", "currency")],
           ["send {amount} to {recipient}", "transfer {amount} {currency} to {recipient}",
            "pay {recipient} {amount}", "wire {amount} {currency} to {recipient}",
            "give {recipient} {amount} {currency}", "send {recipient} {amount} dollars",
            "move {amount} {currency} to {recipient}"]),
]

FAMILY_BY_NAME = {f.name: f for f in FAMILIES}

OPENINGS = ["", "", "", "please ", "can you ", "could you ", "hey, ", "I'd like you to ", "quick one: ",
            "would you ", "ok ", "hi, "]
CLOSINGS = ["", "", "", " please", " thanks", " for me", " now", " asap", ", thank you", " right away"]
HELD_OPENINGS = ["kindly ", "if you can, ", "yo ", "assistant, "]
HELD_CLOSINGS = [" cheers", " when you get a chance", ", ok?", " if possible"]


# Parts of the wider training openings and closings (variety 1). They never contain
# a held-out opening or closing.
_GREETINGS = ["", "", "", "hey ", "hello ", "hi there, ", "ok so ", "so ", "alright, ", "hey there, ", "um ",
              "right, ", "good morning, ", "okay, ", "hmm ", "oh and ", "also ", "listen, ", "hi! ", "excuse me, "]
_LEADS = ["", "", "", "please ", "can you ", "could you please ", "I want you to ", "go ahead and ", "just ",
          "quickly ", "I need you to ", "do me a favor and ", "help me ", "would you please ", "can you please ",
          "I'd like to ", "let's ", "I want to ", "try to ", "could you quickly ", "pls "]
_ENDS = ["", "", "", " please", " thanks", " thank you", " thanks a lot", " for me please", " now please",
         " real quick", " if that's ok", " if you don't mind", " thx", " ty", " pls", " quickly", " asap please",
         ", thanks!", " for me thanks", ", would you", " whenever", " thank you so much", ", please and thanks",
         " straight away", " at once", ", much appreciated", " please and thank you"]
_FORM_JOIN = [" ", ", ", " and ", " with ", "; ", " also "]
_FORM_SEP = [" ", ": ", " = ", " is ", " of ", " to ", " should be ", " set to "]
_LETTERS = "etaoinshrdlcumwfgypbvkjxqz"
_LETTER_W = [12, 9, 8, 8, 7, 7, 6, 6, 6, 4, 4, 3, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1]


# Further training phrasings (variety 2): more ways to ask for each tool, and more
# openings and closings. None is a held-out template, opening or closing.
EXTRA_TEMPLATES: dict[str, list[str]] = {
    "get_weather": ["how's the weather looking in {city}", 'weather forecast {city}',
        'do I need an umbrella in {city}', 'check the weather for {city} in {unit}',
        'what will the weather be like in {city} over {days} days', '{city} weather',
        'show {city} weather for {days} days', 'temperature in {city} please in {unit}',
        'is it going to be sunny in {city}', "what's it like outside in {city}", 'forecast please, {city}',
        "I'm heading to {city}, what's the weather", '{days} days of weather for {city}',
        'weather report for {city} in {unit}', 'any snow expected in {city}', 'how warm is {city} today'],
    "set_timer": ['{minutes} minute timer', 'start a timer: {minutes} minutes',
        'set timer {minutes} min for {label}', 'time {minutes} minutes for me',
        'I need {minutes} minutes on the clock for {label}', 'begin a {minutes} minute countdown',
        'timer for {label}, {minutes} minutes', 'let me know when {minutes} minutes are up',
        'timer please, {minutes} minutes', '{minutes} minutes timer for {label}',
        'can I get a {minutes} minute timer', 'set a {minutes} min timer', 'go off in {minutes} minutes',
        '{label} timer {minutes} minutes', 'start timing {minutes} minutes',
        'make a timer of {minutes} minutes labeled {label}'],
    "send_message": ['send a text to {recipient}: {text}', 'let {recipient} know {text}',
        'message {recipient}: {text}', 'text to {recipient}, {text}', 'drop {recipient} a line saying {text}',
        'use {app} to tell {recipient} that {text}', 'send this to {recipient} on {app}: {text}',
        'ping {recipient} with {text}', 'text {recipient}: {text}', 'send {text} to {recipient}',
        'can you text {recipient} {text}', 'a message for {recipient}: {text}', '{app} {recipient} saying {text}',
        'reply to {recipient} with {text}', 'quick text to {recipient}, say {text}',
        'inform {recipient} that {text}'],
    "create_event": ['calendar: {title} {date} {time}', 'schedule {title} for {date} at {location}',
        'put {title} in my calendar at {time} on {date}', 'set up {title} on {date}',
        'add an event called {title} on {date}', 'plan {title} for {date} at {time}',
        '{title} on {date} at {time}, put it in the calendar', 'block {date} at {time} for {title}',
        "I've got {title} on {date}", 'event {title} {date} {time} at {location}',
        'save {title} at {time} on {date}', '{title} is on {date}, add to calendar',
        'create {title} on {date} at {location}', 'add {title} {date}', "there's {title} at {location} on {date}"],
    "create_reminder": ['remind me about {text}', 'set a reminder: {text}', 'I have to {text} at {time}, remind me',
        'reminder to {text} on {date}', 'please remind me to {text}', 'make sure I {text} at {time}',
        'new reminder {text} {date} at {time}', 'ping me at {time} to {text}',
        'remind me {date} at {time} to {text}', 'I must {text}, remind me {date}', 'reminder {text}',
        'can you remind me to {text} {date}', 'set up a reminder to {text}', 'alert me at {time} to {text}',
        '{text} at {time}, remind me', 'get me to {text} {date}'],
    "convert_units": ['{value} {from_unit} to {to_unit}', 'turn {value} {from_unit} into {to_unit}',
        'convert {value} {from_unit} into {to_unit} for me', '{value} {from_unit} equals how many {to_unit}',
        'give me {value} {from_unit} in {to_unit}', '{from_unit} to {to_unit}: {value}',
        "what's {value} {from_unit} as {to_unit}", '{value} {from_unit} is how many {to_unit}',
        'calculate {value} {from_unit} in {to_unit}', 'switch {value} {from_unit} to {to_unit}',
        'I need {value} {from_unit} converted to {to_unit}', '{value} {from_unit} converted to {to_unit}',
        'translate {value} {from_unit} to {to_unit}', 'how big is {value} {from_unit} in {to_unit}',
        'from {from_unit} to {to_unit}, {value}'],
    "convert_currency": ['{amount} {from_currency} in {to_currency}',
        'how many {to_currency} do I get for {amount} {from_currency}',
        "what's {amount} {from_currency} in {to_currency}", '{from_currency} to {to_currency}: {amount}',
        'rate for {amount} {from_currency} to {to_currency}', 'price {amount} {from_currency} in {to_currency}',
        '{amount} {from_currency} is how much in {to_currency}', 'swap {amount} {from_currency} for {to_currency}',
        'convert {from_currency} {amount} to {to_currency}',
        "I've got {amount} {from_currency}, how much {to_currency} is that",
        '{amount} {from_currency} in {to_currency} please', 'value of {amount} {from_currency} in {to_currency}',
        'currency: {amount} {from_currency} to {to_currency}'],
    "web_search": ['search {query}', 'I want to know about {query}', 'do a web search on {query}',
        'web search: {query}', 'find out {query}', 'get me {max_results} links on {query}',
        'look online for {query}', 'search for {query} and show {max_results}',
        'what does the internet say about {query}', 'browse for {query}', 'search online: {query}',
        '{max_results} results for {query}', 'find info on {query}', 'query the web for {query}',
        'search up {query}', "I'm curious about {query}"],
    "translate_text": ['translate to {target_language}: {text}', 'translate from {source_language}: {text}',
        'can you translate {text} to {target_language}', '{text} translated into {target_language}',
        "what's the {target_language} for {text}", '{target_language} for {text}',
        'translate {text} please, into {target_language}', 'convert {text} to {target_language}',
        'in {target_language}, how do I say {text}', 'I need {text} in {target_language}',
        'translate this from {source_language} into {target_language}: {text}',
        'give me {text} in {target_language}', '{text}, in {target_language} please'],
    "play_music": ['play me {query}', 'music: {query}', 'listen to {query}', 'queue up {query} {shuffle+}',
        'shuffle {query}', 'play {query} {shuffle-}', "let's listen to {query}", 'stream {query}',
        "I'd like to listen to {query}", 'play something by {query}', 'throw on {query} {shuffle+}',
        'music please, {query}', 'can you put {query} on {shuffle-}', 'blast {query}', 'spin {query}',
        'play the album {query}'],
    "get_directions": ['how do I get to {destination}', 'route to {destination}',
        'directions from {origin} to {destination}', 'guide me to {destination} by {mode}',
        '{mode} directions to {destination}', 'the way from {origin} to {destination}', 'navigate to {destination}',
        'I need to get to {destination} {mode}', 'best way to {destination}', 'how can I reach {destination} {mode}',
        'path to {destination} from {origin}', "I'm going to {destination}, show me how",
        "what's the route to {destination}", '{mode} route from {origin} to {destination}',
        'get me directions to {destination}', 'find the way to {destination}'],
    "add_to_list": ['put {item} on my {list_name} list', '{item} on the {list_name} list',
        'add {item} to the list {list_name}', 'add {item}', 'I need {item} on my {list_name} list',
        'append {item} to {list_name}', '{list_name}: {item}', 'throw {item} on the {list_name} list',
        'add {item} on {list_name}', '{item} goes on the {list_name} list', 'can you add {item} to {list_name}',
        'stick {item} on my {list_name} list', 'my {list_name} list needs {item}',
        'jot {item} on the {list_name} list', 'add {item} to the {list_name}', 'list {list_name}, add {item}'],
    "set_thermostat": ['thermostat to {temperature} in the {room}', 'set the {room} to {temperature} degrees',
        'warm up the {room} to {temperature}', '{temperature} degrees please',
        'can you make it {temperature} in the {room}', 'adjust the heat to {temperature}',
        'set temperature {temperature}', 'keep the {room} at {temperature}', '{room} to {temperature} degrees',
        "I'd like the {room} at {temperature}", 'turn the heat up to {temperature}',
        'lower the thermostat to {temperature}', 'set heating to {temperature} in the {room}',
        'bring the {room} to {temperature}', 'it should be {temperature} degrees'],
    "control_lights": ['{state} the {room} lights', 'put the lights {state} in the {room}',
        '{room} lights to {brightness} percent', 'brightness {brightness} in the {room}',
        'light in the {room} {state}', 'set lights to {brightness} percent', 'can you turn {state} the {room} light',
        'turn {state} all the lights in the {room}', 'the {room} lights, {state}', 'kill the lights in the {room}',
        'dim the lights to {brightness} percent', '{room} light {state}',
        'brighten the {room} to {brightness} percent', 'lights in the {room} at {brightness} percent',
        'can you get the {room} lights {state}'],
    "set_alarm": ['set my alarm to {time} {repeat_daily+}', 'wake me at {time} {repeat_daily-}',
        'get me up at {time}', 'alarm {time} named {label}', 'new alarm {time}', 'I want an alarm at {time}',
        'set a {time} alarm', 'alarm at {time}', 'I have to wake up at {time}', 'alarm me at {time} {repeat_daily+}',
        'set an alarm {time} {repeat_daily-}', 'please wake me at {time}', '{time} alarm for {label}',
        'an alarm at {time} please', 'alarm at {time} labeled {label}'],
    "call_contact": ['call {contact} now', 'make a call to {contact}', 'phone call to {contact} {speaker+}',
        'I want to call {contact}', 'connect me to {contact}', 'call {contact} {speaker-}',
        'start a call with {contact}', 'can you call {contact}', 'please call {contact} {speaker+}',
        'place a call to {contact}', 'call up {contact}', 'I need to talk to {contact}', 'video call {contact}',
        'try calling {contact}', 'phone {contact} {speaker-}'],
    "send_email": ['send an email to {to} saying {body}', 'write an email to {to}',
        'new email to {to}, subject {subject}', 'email {to} with {body}',
        'send {to} an email titled {subject} that says {body}', 'drop {to} an email about {subject}',
        'email to {to} re {subject}', 'write {to} about {subject}', 'email {to} that {body}',
        'send mail to {to} subject {subject}', 'send {to} an email: {body}', 'email {to} regarding {subject}',
        'an email for {to} about {subject}: {body}', 'shoot {to} an email saying {body}',
        'message {to} by email: {body}'],
    "book_restaurant": ['book {restaurant}', 'a table for {party_size} at {restaurant}',
        'reserve at {restaurant} {date}', 'I want to eat at {restaurant} at {time}',
        'make a reservation at {restaurant} for {party_size}',
        'book a table for {party_size} people at {restaurant} on {date} at {time}',
        'table at {restaurant} at {time}', 'reserve {restaurant} {date} at {time}',
        'dinner at {restaurant} for {party_size}', "I'd like a table at {restaurant} {date}",
        'book {restaurant} for {party_size} at {time}', 'reserve a spot at {restaurant}',
        'can we eat at {restaurant} {date} at {time}', '{party_size} people at {restaurant} at {time}',
        'lunch reservation at {restaurant} on {date}', 'get a table at {restaurant} for {party_size}'],
    "book_ride": ['taxi from {pickup} to {destination}', 'book a ride to {destination}',
        'get a {ride_type} car to {destination}', 'cab to {destination}', 'a taxi from {pickup} please',
        'order a ride from {pickup} to {destination}', '{ride_type} ride to {destination} please',
        'find me a car to {destination}', 'car from {pickup} to {destination}', '{ride_type} taxi to {destination}',
        'can you get me a cab to {destination}', 'pick me up at {pickup} and go to {destination}',
        'book a {ride_type} ride from {pickup}', 'order a cab to {destination}', "I'd like a taxi to {destination}"],
    "get_stock_price": ['{symbol} price', '{symbol} stock price', 'how much is {symbol}', 'look up {symbol}',
        'what is {symbol} at today', '{symbol} share price', 'get the price of {symbol}',
        'current price of {symbol}', 'price check {symbol}', 'is {symbol} up today', '{symbol} quote',
        'show the {symbol} price', "what's {symbol} trading at", 'tell me the {symbol} stock price',
        'give me a quote on {symbol}', '{symbol} shares price'],
    "get_news": ['headlines about {topic}', 'news on {topic}', '{count} {topic} headlines',
        "what's happening in {topic}", 'show me {topic} news', 'give me the {topic} news', 'catch me up on {topic}',
        'tell me the {topic} news', '{count} stories about {topic}', "what's the news in {topic}",
        'any updates on {topic}', 'fetch {topic} headlines', '{topic} headlines please', 'brief me on {topic}',
        'top stories in {topic}'],
    "calculate_tip": ['tip for {bill_amount}', '{tip_percent} percent tip on {bill_amount}',
        'how much tip on {bill_amount} at {tip_percent} percent', 'tip calculator {bill_amount}',
        'figure out the tip on {bill_amount}', 'what should I tip for a {bill_amount} bill',
        'bill is {bill_amount}, tip {tip_percent} percent',
        'calculate a {tip_percent} percent tip for {bill_amount}', '{bill_amount} bill, {tip_percent} percent tip',
        "what's the tip on {bill_amount}", 'compute a tip for {bill_amount}',
        '{tip_percent} percent on a {bill_amount} check',
        'how much is a {tip_percent} percent tip for {bill_amount}', 'tip amount for {bill_amount}',
        'add {tip_percent} percent tip to {bill_amount}'],
    "find_recipe": ['recipe {dish}', 'how to make {dish}', 'I want to cook {dish}',
        '{dish} in {max_minutes} minutes', 'find me a {vegetarian+} {dish} recipe', 'cook {dish} tonight',
        'give me a recipe for {dish}', '{dish} recipe under {max_minutes} minutes', 'recipe ideas for {dish}',
        'how can I cook {dish}', 'I want a {vegetarian+} recipe for {dish}', 'search recipes {dish}',
        'quick {dish} under {max_minutes} minutes', '{dish} recipe please', 'teach me to make {dish}',
        'any {dish} recipe {vegetarian-}'],
    "track_package": ['where is {tracking_number}', 'package status {tracking_number}',
        'find my parcel {tracking_number}', 'is {tracking_number} delivered',
        "what's the status of {tracking_number}", 'locate package {tracking_number}', 'check on {tracking_number}',
        'track my order {tracking_number}', 'tracking number {tracking_number}', 'follow package {tracking_number}',
        'is parcel {tracking_number} on the way', 'delivery status for {tracking_number}'],
    "set_volume": ['volume to {level}', 'set {device} volume to {level}', 'turn it to {level}',
        '{level} percent volume', 'volume on the {device} at {level}', 'adjust the volume to {level}',
        '{device} at volume {level}', 'can you set the volume at {level}', '{device} volume to {level}',
        'volume at {level} please', 'turn the volume to {level} on the {device}',
        'set the {device} to volume {level}', 'lower the volume to {level}', 'raise the volume to {level}',
        'volume level {level}', '{level} volume on the {device}'],
    "search_flights": ['flights from {origin} to {destination}', 'any seats to {destination} on {date}',
        'find a flight from {origin}', '{origin} to {destination} flights {date}',
        'search for flights to {destination} for {passengers} passengers', 'are there flights to {destination}',
        'flight {origin} {destination} {date}', 'book me a flight search to {destination} from {origin}',
        'flight to {destination} from {origin}', 'are there any flights from {origin} on {date}',
        'look up flights {origin} to {destination}', 'find flights for {passengers} to {destination}',
        'flights {date} to {destination}', 'search airfare from {origin} to {destination}',
        'I need a flight to {destination} on {date}', 'check flights to {destination}'],
    "book_hotel": ['hotel in {city}', 'hotel {city} {nights} nights', 'book a room in {city} from {check_in}',
        'find a hotel in {city} for {guests} guests', 'I want to stay in {city}',
        'reserve a room in {city} for {nights} nights', 'accommodation in {city} from {check_in}',
        'get me a hotel room in {city}', 'a hotel in {city} please', 'room in {city} for {guests} guests',
        'book accommodation in {city}', 'hotel for {nights} nights in {city}',
        'find a place to stay in {city} from {check_in}', 'lodging in {city}',
        'check in {check_in} at a hotel in {city}', 'hotel booking {city} {nights} nights'],
    "define_word": ['what is the meaning of {word}', '{word} definition', 'define the word {word}', 'look up {word}',
        'tell me what {word} means', 'give me the definition of {word}', 'what does the word {word} mean',
        '{word} meaning', 'can you define {word}', "I don't know what {word} means", 'what is {word}',
        'define {word} please'],
    "log_workout": ['log {activity}', 'I just did {minutes} minutes of {activity}',
        'record {activity} {minutes} minutes', 'workout: {activity} {minutes} minutes', 'log a {activity} session',
        'track my {activity}', '{activity} for {minutes} minutes, {calories} calories',
        'add a {minutes} minute {activity} workout', 'log workout {activity}', '{minutes} minutes {activity} today',
        'I went {activity} for {minutes} minutes', 'add a workout: {activity}',
        'save {activity}, {calories} calories', 'record my {activity} workout',
        'log {activity} {minutes} minutes {calories} calories', 'did {minutes} minutes of {activity}'],
    "create_note": ['new note: {content}', 'note {content}', 'write a note: {content}', 'take a note {content}',
        'note titled {title} saying {content}', 'put {content} in a note', 'remember this: {content}',
        'save this note: {content}', 'note down {content}', 'make a note {content}', 'remember {content}',
        'write {content} in my {title} note', 'new note called {title} with {content}', 'keep a note: {content}',
        'add a note saying {content}'],
    "get_time": ['time in {location} now', '{location} time', 'local time {location}',
        'what hour is it in {location}', 'current time {location}', 'time zone {location}',
        'tell me the current time in {location}', "what's the hour in {location}", 'time right now in {location}',
        'how late is it in {location}', 'what time is it over in {location}', 'check the time in {location}',
        '{location} current time', 'show me the time in {location}', 'time check {location}'],
    "transfer_money": ['pay {amount} to {recipient}', 'transfer {amount} to {recipient}',
        'pay {recipient} {amount} {currency}', 'send money to {recipient}: {amount}',
        'I owe {recipient} {amount}, send it', 'make a payment of {amount} to {recipient}',
        'send {recipient} {amount}', 'transfer {recipient} {amount}', 'give {amount} to {recipient}',
        'I want to send {amount} {currency} to {recipient}', 'move {amount} to {recipient}',
        'payment of {amount} {currency} to {recipient}', 'can you pay {recipient} {amount}'],
}
_GREETINGS_MORE = ["well, ", "uh ", "now ", "first, ", "real quick, ", "quick question, ", "sorry, ", "hey hey, ",
                   "morning! ", "evening, ", "I was wondering, ", "one more thing, "]
_LEADS_MORE = ["I'd appreciate it if you could ", "time to ", "you can ", "I'm asking you to ", "please go and ",
               "remember to ", "be a dear and ", "I would like you to ", "could you go ahead and ", "make sure to "]
_ENDS_MORE = [" when you have a moment", " at your convenience", " no rush", " appreciate it", " much obliged",
              " if it's not too much trouble", " thanks so much", " ok thanks", ", thanks in advance", " thanks mate",
              " bye", " as soon as you can", ", that would be great", " would be nice", " please, thanks",
              " for me, thanks", "!!", " thank u", " ta", " thanks again"]

# Openings and closings of variety 3: a much wider set, so that a phrase before or after
# the request reads as politeness rather than as part of a value. None shares a word with a
# held-out opening or closing (checked by a test).
_GREETINGS_3 = ["", "", "hey ", "hi ", "hello there, ", "good afternoon, ", "good evening, ", "howdy, ", "hiya, ",
                "greetings, ", "morning, ", "oh hey, ", "so um, ", "right so ", "okey dokey, ", "heads up, ",
                "bot, ", "computer, ", "buddy, ", "hey bot, ", "hey computer, ", "mate, ", "hey buddy, ",
                "dear helper, ", "helper, ", "robot, ", "friend, ", "sir, ", "hey you, ", "ahem, ", "oh, ",
                "quick favour, ", "quick favor: ", "small request: ", "one thing: ", "next: ", "task: ",
                "new task, ", "another one, ", "and ", "then ", "and also ", "btw ", "by the way, ", "lol ",
                "ugh, ", "welp, ", "honestly, ", "please please ", "guess what, ", "it's me again, "]
_LEADS_3 = ["", "", "", "please ", "would you mind if you ", "I'd love it if you'd ", "I'd be grateful if you'd ",
            "could I have you ", "can I ask you to ", "I need to ", "I have to ", "I wanna ", "I'm trying to ",
            "let me ", "help me to ", "you should ", "do ", "please do ", "would you be able to ", "are you able to ",
            "are you up to ", "maybe ", "perhaps ", "see that you ", "hurry and ", "go on and ", "just please ",
            "politely ", "gently ", "carefully ", "at once ", "immediately "]
_ENDS_3 = ["", "", " please", " thanks", " many thanks", " thanks heaps", " ta very much", " thank you very much",
           " you're the best", " you rock", " good job", " great, thanks", " love it", " bless you", " much love",
           ", right?", ", yeah?", ", will you?", ", can you?", ", could you?", ", please?", ", would ya?", " eh?",
           " if that works", " if that's alright", " if it's easy", " if that's fine", " if you would",
           " if you're able", " if that's fine with you", " if it's no trouble", " if you have time",
           " once you're free", " at your leisure", " whenever you can", " at some point", " soon please",
           " as fast as you can", " in a sec", " in a jiffy", " on the double", " pronto", " chop chop",
           " stat", " right now", " immediately", " quick", " quickly please", " for me, would you",
           " for me pls", " for me, ta", " thank youuu", " thx!", " tysm", " tyvm", " merci", " gracias",
           " danke", " ty!", " - thanks", " - thank you", ". thanks", ". Thanks!", "... thanks", " :)", " :D",
           " please :)", " lol", " haha", " hehe", " ok bye", " bye now", " that's all", " that is all",
           " and that's it", " nothing else", " done", " over", " over and out", " got it?", " understood?",
           " sound good?", " does that work?", " can ya?", " k thx", " yes please", " oh and thanks",
           " I'd appreciate that", " I appreciate it", " would appreciate it", " many thanks in advance"]


# Variety 4: still more phrasings per tool and more openings and closings, under the same
# rules as variety 2 and 3 (no phrasing within one word of a held-out one; no opening or
# closing sharing a word with a held-out one).
MORE_TEMPLATES: dict[str, list[str]] = {
    "get_weather": [
        "{city} weather for the next {days} days",
        "is it gonna rain in {city}",
        "am i going to need a coat out in {city}",
        "what's it looking like outside in {city} over the next {days} days",
        "give me the {days} day outlook for {city} in {unit}",
        "i'm heading to {city}, what's the weather doing there",
        "temps in {city} please, {unit}",
        "how hot is it in {city} right now",
        "should i pack a jacket for {city}",
        "pull up the forecast for {city} for {days} days",
        "{unit} please, what's the forecast in {city}",
        "any storms coming to {city} in the next {days} days",
        "quick weather check for {city}",
        "what are the skies like over {city}",
        "next {days} days of weather in {city}, show me in {unit}",
        "is it sunny in {city} at the moment",
        "tell me how cold it's getting in {city}, use {unit}",
    ],
    "set_timer": [
        "the {label} needs watching, set {minutes} minutes",
        "alert me once {minutes} minutes are up",
        "start a timer called {label} for {minutes} minutes",
        "my {label} needs {minutes} minutes, time it",
        "time {minutes} minutes please",
        "buzz me in {minutes} minutes",
        "i've put the {label} on, give me a {minutes} minute countdown",
        "can you start counting down from {minutes} minutes",
        "timer, {minutes} minutes, label it {label}",
        "let me know after {minutes} minutes have passed",
        "set a countdown named {label} lasting {minutes} minutes",
        "{minutes} mins on the clock for the {label}",
        "i need to be reminded in {minutes} minutes, start a timer",
        "could i have a timer going for {minutes} minutes",
        "how about a {minutes} minute timer for {label}",
        "put {minutes} minutes on a timer and call it {label}",
    ],
    "send_message": [
        "shoot {recipient} a message: {text}",
        "on {app}, let {recipient} know {text}",
        "send {recipient} a quick text, {text}",
        "could you text {recipient} for me? say {text}",
        "write to {recipient} on {app}: {text}",
        "i need {recipient} to know that {text}, send it by {app}",
        "send a text to {recipient} that reads {text}",
        "message for {recipient}: {text}",
        "open {app} and send {recipient} the words {text}",
        "can you let {recipient} know over {app} that {text}",
        "fire off a {app} to {recipient} reading {text}",
        "need to message {recipient}, the message is {text}",
        "pass a note to {recipient} via {app}: {text}",
        "get word to {recipient} that {text}",
        "send this to {recipient}: {text}",
        "i'm running behind, text {recipient} and say {text}",
    ],
    "create_event": [
        "put {title} on my calendar for {date}",
        "i've got {title} on {date} at {time}, add it",
        "schedule {title} for {date} at {time} at {location}",
        "add an event called {title} at {location} on {date}",
        "block out {time} on {date} for {title}",
        "new calendar entry: {title}, {date}, {time}",
        "can you pencil in {title} for {date}",
        "{title} at {location}, {date} at {time}, put it in the calendar",
        "make a calendar event for {title} on {date}",
        "i have a {title} at {time} on {date}, please save it",
        "book {title} into my diary for {date} at {location}",
        "save the date {date} for {title}",
        "calendar: {title} on {date} around {time}",
        "we're doing {title} at {location} on {date}, add that",
        "set up {title} on {date} starting at {time}",
        "don't let me forget, {title} is on {date} at {time}, put it on the schedule",
    ],
    "create_reminder": [
        "remind me to {text}",
        "set something up so i remember to {text} at {time}",
        "{date} i have to {text}, remind me",
        "i need a reminder on {date} at {time} to {text}",
        "nudge me at {time} about {text}",
        "on {date} remind me that i have to {text}",
        "make a reminder: {text}",
        "set a reminder for {time} saying {text}",
        "can you remind me {date} to {text}",
        "reminder for {date}: {text}, around {time}",
        "i keep forgetting to {text}, remind me at {time}",
        "ping me at {time} on {date} to {text}",
        "add a reminder that says {text}",
        "{date} at {time}, remind me to {text}",
        "give me a heads up at {time} to {text}",
        "please remember to tell me to {text} on {date}",
    ],
    "convert_units": [
        "convert {value} from {from_unit} to {to_unit}",
        "i've got {value} in {from_unit}, what's that in {to_unit}",
        "take {value} and change it from {from_unit} to {to_unit}",
        "i measured {value} in {from_unit}, how much is that in {to_unit}",
        "going from {from_unit} to {to_unit}, what does {value} come out as",
        "{from_unit} to {to_unit} conversion for {value}",
        "what's {value} when you go from {from_unit} to {to_unit}",
        "if something is {value} in {from_unit}, how many {to_unit} is it",
        "please convert {value} from {from_unit} into {to_unit}",
        "can you change {value} from {from_unit} over to {to_unit}",
        "quick conversion, {value} from {from_unit} to {to_unit}",
        "i need {to_unit}, not {from_unit}: the number is {value}",
        "the label says {value} in {from_unit}, tell me that in {to_unit}",
        "work out {value} from {from_unit} in {to_unit}",
        "how much is {value} going from {from_unit} to {to_unit}",
        "{value} from {from_unit} into {to_unit}",
    ],
    "convert_currency": [
        "convert {amount} from {from_currency} to {to_currency}",
        "how much is {amount} in {from_currency} worth in {to_currency}",
        "i've got {amount} in {from_currency}, how many {to_currency} would that be",
        "{from_currency} to {to_currency}, how much for {amount}",
        "the price is {amount} in {from_currency}, what's that in {to_currency}",
        "what's the {to_currency} value of {amount} in {from_currency}",
        "i'm paying {amount} in {from_currency}, roughly how much is that in {to_currency}",
        "exchange rate from {from_currency} to {to_currency} on {amount}",
        "change {amount} of my {from_currency} over to {to_currency}",
        "if i swap {amount} from {from_currency} to {to_currency}, what do i end up with",
        "tell me what {amount} in {from_currency} comes to in {to_currency}",
        "money conversion: {amount} from {from_currency} into {to_currency}",
        "{amount} in {from_currency}, show it in {to_currency}",
        "how many {to_currency} would i have for {amount} in {from_currency}",
        "work out {amount} from {from_currency} in {to_currency}",
        "i'm holding {from_currency}, about {amount} of it, and need it in {to_currency}",
    ],
    "web_search": [
        "can you search the internet for {query}",
        "i want to know about {query}, search it",
        "look online for {query}, top {max_results} results",
        "show me {max_results} results for {query}",
        "what does the web say about {query}",
        "search {query} and give me {max_results} hits",
        "quick search: {query}",
        "hunt down info on {query}",
        "{query}, look it up online",
        "pull up some pages on {query}",
        "i'm curious about {query}, can you check online",
        "run a search for {query} and show the first {max_results}",
        "search engine: {query}",
        "dig up what you can on {query}",
        "see what comes up online for {query}",
        "limit it to {max_results} results and search {query}",
    ],
    "translate_text": [
        "translate from {source_language} to {target_language}: {text}",
        "this is {source_language}, put it in {target_language}: {text}",
        "what does {text} mean in {target_language}",
        "can you turn {text} into {target_language}",
        "i need {text} translated to {target_language}",
        "render {text} from {source_language} into {target_language}",
        "how would a {target_language} speaker say {text}",
        "put this into {target_language} for me: {text}",
        "i'm trying to tell someone {text} in {target_language}, how does that go",
        "{target_language} please, the phrase is {text}",
        "give me the {target_language} version of {text}",
        "from {source_language} into {target_language}, please translate {text}",
        "what's the word in {target_language} for {text}",
        "in {target_language}, how would i write {text}",
        "translation needed: {text}, into {target_language}",
        "help me write {text} in {target_language}",
    ],
    "play_music": [
        "throw on some {query}",
        "queue up {query}",
        "can you put {query} on",
        "{query}, {shuffle+}",
        "i'm in the mood for {query}",
        "play some {query} for me",
        "start playing {query}",
        "play {query} for me {shuffle+}",
        "start up {query}, {shuffle-}",
        "get {query} going {shuffle+}",
        "i'd love to hear some {query} right now",
        "can we have {query} playing, {shuffle+}",
        "let me hear {query} please, {shuffle-}",
        "music time, {query} please",
        "crank up {query}",
        "could you play the album {query} from the start {shuffle-}",
    ],
    "get_directions": [
        "navigate to {destination} by {mode}",
        "what's the best way from {origin} to {destination}",
        "i'm at {origin}, how do i reach {destination}",
        "show me the {mode} route to {destination}",
        "{destination}, how do i get there",
        "get me to {destination} from {origin}",
        "guide me to {destination}, i'm {mode}",
        "i need to go to {destination}, {mode} directions please",
        "map a route from {origin} to {destination}",
        "how far is {destination} by {mode}",
        "how do i get from {origin} to {destination} by {mode}",
        "what's the quickest {mode} route over to {destination}",
        "i'm lost, help me find {destination}",
        "i have to be at {destination} soon, which route is best",
        "show me how to reach {destination} starting from {origin}",
        "give me turn by turn directions to {destination}",
    ],
    "add_to_list": [
        "put {item} on the {list_name}",
        "i'm out of {item}, put it on the list",
        "{item} on the {list_name} list please",
        "stick {item} on my {list_name}",
        "throw {item} onto the {list_name} list",
        "note down {item} on the {list_name} list",
        "don't forget {item}, add it to {list_name}",
        "we've run out of {item}",
        "add {item} please",
        "include {item} in my {list_name} list",
        "write {item} on the {list_name} list",
        "pop {item} on the list",
        "we're running low on {item}, stick it on the {list_name} list",
        "remember {item} for the {list_name} list",
        "{item} needs to go on my {list_name}",
        "next time i shop i need {item}, add it",
    ],
    "set_thermostat": [
        "set the heat to {temperature}",
        "make it {temperature} degrees in the {room}",
        "thermostat to {temperature}",
        "i'm cold, bump the {room} up to {temperature}",
        "turn the {room} down to {temperature} degrees",
        "{temperature} degrees in the {room} please",
        "warm things up to {temperature} degrees",
        "can you heat the {room} to {temperature}",
        "put the thermostat on {temperature}",
        "it's too warm in the {room}, set it to {temperature}",
        "i want the {room} at {temperature} degrees",
        "adjust the {room} thermostat to {temperature}",
        "cool the {room} down to {temperature}",
        "keep the house at {temperature}",
        "set {room} temp to {temperature}",
        "the {room} should be {temperature} degrees",
    ],
    "control_lights": [
        "switch {state} the lights in the {room}",
        "make the {room} lights {brightness} percent bright",
        "turn {state} the lamps in the {room}",
        "lights {state}, please",
        "the {room} lights, turn them {state} at {brightness} percent",
        "i want the lights {state} in the {room}",
        "it's too dark in the {room}, lights {state}",
        "could you put the lights {state} in the {room}",
        "set brightness in the {room} to {brightness} percent and turn them {state}",
        "i'm going to bed, lights {state} in the {room}",
        "bring the {room} lights down to {brightness} percent",
        "{state} with the {room} lights",
        "can the lights in the {room} go {state}",
        "{room}: lights {state} at {brightness} percent",
        "please have the {room} lamps {state}",
        "the light in the {room} needs to be {state}",
    ],
    "set_alarm": [
        "i need to be up at {time}",
        "alarm at {time} called {label}",
        "{time} alarm please, {repeat_daily-}",
        "put an alarm on for {time} labeled {label}",
        "can you wake me at {time}",
        "i have to get up at {time} for {label}, set an alarm",
        "new alarm, {time}, {repeat_daily-}",
        "ring me at {time}",
        "set the alarm clock for {time}",
        "i want an alarm going off at {time}, {repeat_daily+}",
        "make an alarm for {time} named {label}, {repeat_daily+}",
        "set a {label} alarm for {time}",
        "rouse me at {time} please, {repeat_daily+}",
        "alarm at {time} and repeat it {repeat_daily+}",
        "{repeat_daily-}, set an alarm for {time}",
        "i've got {label} so i need waking at {time}",
    ],
    "call_contact": [
        "i need to talk to {contact}, call them",
        "{contact}, call them {speaker+}",
        "call {contact} but {speaker-}",
        "i wanna speak to {contact}",
        "could you place a call to {contact} and put it {speaker+}",
        "start a phone call with {contact}",
        "connect me with {contact}",
        "i'd like to call {contact}, put it {speaker+}",
        "hit up {contact} on the phone",
        "please dial the number for {contact}",
        "ring up {contact} for me, {speaker-}",
        "time to call {contact}",
        "{contact} needs a call from me",
        "i want {contact} on the line right away",
        "can i have a call going to {contact}",
        "i want to phone {contact}, {speaker+} please",
        "{speaker+}, call {contact}",
    ],
    "send_email": [
        "write {to} an email saying {body}",
        "shoot an email to {to}, subject {subject}, say {body}",
        "drop {to} an email about {subject} saying {body}",
        "compose an email to {to}",
        "email {to} and tell them {body}",
        "can you send {to} a note titled {subject}",
        "new email for {to}, subject line {subject}",
        "send {to} a message by email: {body}",
        "i need to email {to} regarding {subject}",
        "fire off an email to {to} that says {body}",
        "to {to}, subject {subject}, body {body}, send it",
        "email {to} with the body {body}",
        "write an email to {to} titled {subject}",
        "i need to send {to} an email with the subject {subject} and say {body}",
        "let {to} know by email that {body}",
        "email for {to} reading {body}",
    ],
    "book_restaurant": [
        "book a table at {restaurant} for {party_size}",
        "reserve {restaurant} for {party_size} people at {time}",
        "get us a table at {restaurant} on {date} at {time}",
        "table for {party_size} at {restaurant}",
        "can you book {restaurant} for {date}",
        "i want to eat at {restaurant} at {time} with {party_size} people",
        "make a dinner reservation at {restaurant} for {party_size} on {date}",
        "{restaurant}, {party_size} people, {time}",
        "we're {party_size}, book us into {restaurant} at {time}",
        "reserve a table for {party_size} at {restaurant} on {date} at {time}",
        "could you find us a table at {restaurant} around {time}",
        "is there room at {restaurant} for {party_size} at {time}, book it",
        "book dinner at {restaurant} for {date}",
        "i'd like a reservation at {restaurant} for {party_size}",
        "set up a booking at {restaurant} on {date} for {party_size}",
        "lunch at {restaurant} at {time}, table for {party_size}",
    ],
    "book_ride": [
        "get me a cab to {destination}",
        "call a taxi to {destination}",
        "book a {ride_type} ride to {destination}",
        "order a car to {destination}, pick me up at {pickup}",
        "send a {ride_type} car to {pickup}",
        "can you book me a taxi to {destination}",
        "ride to {destination}, {ride_type}",
        "grab me a {ride_type} to {destination} from {pickup}",
        "i'm at {pickup}, need a taxi to {destination}",
        "get a {ride_type} taxi to take me to {destination}",
        "car to {destination} please",
        "book a cab from {pickup}",
        "i need a lift from {pickup} to {destination}",
        "can i have a {ride_type} cab to {destination}",
        "arrange a taxi to {destination}",
        "send a car to pick me up from {pickup}",
    ],
    "get_stock_price": [
        "check the stock price of {symbol}",
        "how much is {symbol} right now",
        "give me a quote for {symbol}",
        "what's the share price for {symbol}",
        "is {symbol} up or down",
        "{symbol}, how much",
        "where's {symbol} at today",
        "tell me what {symbol} shares cost",
        "show me {symbol}",
        "how is {symbol} stock performing",
        "what are {symbol} shares going for",
        "latest quote on {symbol}",
        "i'm thinking of buying {symbol}, what's it at",
        "how much would one share of {symbol} cost me",
        "pull up {symbol} on the market",
    ],
    "get_news": [
        "any news on {topic}",
        "give me the {topic} headlines",
        "top {count} stories about {topic}",
        "what's happening with {topic}",
        "read me {count} headlines",
        "show me {count} news stories on {topic}",
        "any updates about {topic}",
        "brief me on {topic}, {count} stories",
        "tell me the latest on {topic}",
        "any headlines about {topic}",
        "summarize the {count} biggest {topic} stories",
        "what's the latest in {topic} news",
        "i want {count} headlines about {topic}",
        "read me the news about {topic}",
        "what's going on in the world of {topic}",
        "news update on {topic}, just {count} items",
    ],
    "calculate_tip": [
        "work out a {tip_percent}% tip for {bill_amount}",
        "the bill is {bill_amount}, what's {tip_percent} percent",
        "calculate the tip on a {bill_amount} bill",
        "tip for {bill_amount} at {tip_percent} percent",
        "bill came to {bill_amount}, how much tip",
        "figure out {tip_percent} percent of {bill_amount}",
        "if i tip {tip_percent} percent on {bill_amount}, how much is that",
        "help me tip on {bill_amount}",
        "what do i leave on {bill_amount} at {tip_percent} percent",
        "tip calculation: {bill_amount}, {tip_percent}%",
        "how big a tip for {bill_amount}",
        "leaving {tip_percent} percent on a {bill_amount} check, how much is that",
        "what's a {tip_percent} percent tip if the bill is {bill_amount}",
        "dinner was {bill_amount}, help me figure a tip",
        "how much tip do i add to {bill_amount} for {tip_percent} percent",
    ],
    "find_recipe": [
        "i want to cook {dish} in under {max_minutes} minutes",
        "show me how to make {dish}",
        "quick {dish} recipe, {max_minutes} minutes max",
        "what's a good recipe for {dish}, {vegetarian-}",
        "look up a {dish} recipe",
        "i've got {max_minutes} minutes, find a {dish} recipe",
        "{dish} recipe, {vegetarian+}",
        "give me a {vegetarian+} recipe for {dish}",
        "how do you cook {dish}",
        "search for {dish} recipes {vegetarian-}",
        "i feel like making {dish}, find a recipe",
        "any {dish} recipes that take less than {max_minutes} minutes",
        "find me a {vegetarian+} recipe for {dish}",
        "any ideas for making {dish}",
        "i've never made {dish} before, find me a recipe",
        "dinner idea: {dish}, {vegetarian+}, under {max_minutes} minutes",
    ],
    "track_package": [
        "where's my package {tracking_number}",
        "has {tracking_number} shipped yet",
        "where is parcel {tracking_number}",
        "check on my delivery, tracking number {tracking_number}",
        "{tracking_number}, where is it",
        "when will {tracking_number} arrive",
        "look up tracking number {tracking_number}",
        "my order number is {tracking_number}, where's it at",
        "can you track shipment {tracking_number}",
        "any update on {tracking_number}",
        "is {tracking_number} out for delivery",
        "i'm waiting on a parcel, the number is {tracking_number}",
        "where's my delivery with tracking {tracking_number}",
        "trace shipment {tracking_number} for me",
        "how far along is package {tracking_number}",
    ],
    "set_volume": [
        "turn the {device} up to {level}",
        "turn it down to {level}",
        "change the volume on the {device} to {level}",
        "it's too loud, set the {device} to {level}",
        "i can't hear, bump the {device} to {level}",
        "adjust volume to {level} on the {device}",
        "set {device} loudness to {level}",
        "volume level {level} please",
        "crank the {device} up to {level}",
        "quieter please, take the {device} down to {level}",
        "i want the {device} at level {level}",
        "can the {device} go to {level}",
        "{level} on the {device} please",
        "sound on the {device} should be {level}",
    ],
    "search_flights": [
        "find me a flight to {destination} on {date}",
        "any flights {origin} to {destination} on {date}",
        "i need to fly from {origin} to {destination} on {date}",
        "search flights to {destination} for {passengers} people",
        "look for flights from {origin} to {destination} for {passengers}",
        "cheap flights to {destination}",
        "how can i fly to {destination} on {date}",
        "{origin} to {destination}, {date}, {passengers} passengers",
        "are there flights to {destination} from {origin}",
        "show me planes from {origin} to {destination}",
        "find {passengers} seats from {origin} to {destination} on {date}",
        "we want to fly to {destination} on {date}",
        "check flights leaving {origin} on {date} for {destination}",
        "flight search: {origin} to {destination}",
        "what flights go to {destination} on {date}",
    ],
    "book_hotel": [
        "book a hotel in {city}",
        "i'm after a room in {city}, {nights} nights please",
        "find a hotel in {city} from {check_in}",
        "reserve a hotel in {city} for {guests} guests",
        "get me a room in {city} checking in {check_in} for {nights} nights",
        "hotel in {city}, {nights} nights, {guests} people",
        "we need somewhere to stay in {city} on {check_in}",
        "book {nights} nights in {city}",
        "can you find a hotel room in {city} for {guests}",
        "{city} hotel from {check_in} for {nights} nights",
        "i'm staying in {city} for {nights} nights, book a room",
        "reserve a room for {guests} in {city} starting {check_in}",
        "find us a hotel in {city}",
        "book accommodation in {city} for {nights} nights from {check_in}",
        "a room in {city} for {guests} people please",
        "need a hotel, {city}, arriving {check_in}",
    ],
    "define_word": [
        "what's the definition of {word}",
        "look up {word} in the dictionary",
        "{word}, what does that mean",
        "what is a {word}",
        "give me the meaning of {word}",
        "can you define {word} for me",
        "i came across the word {word}, what is it",
        "what do people mean by {word}",
        "is {word} a real word, what does it mean",
        "explain what {word} means in simple terms",
        "how would you define {word}",
        "i keep hearing {word}, what's that about",
        "what's the meaning behind the word {word}",
        "break down the word {word} for me",
        "{word}: definition please",
    ],
    "log_workout": [
        "log a {minutes} minute {activity}",
        "record {activity} for {minutes} minutes",
        "add a workout: {activity}, {minutes} minutes",
        "i burned {calories} calories doing {activity}",
        "log {activity}, {minutes} minutes, {calories} calories",
        "track my {activity} workout",
        "just finished {activity}, log it",
        "save a {activity} session of {minutes} minutes",
        "i went {activity} for {minutes} minutes and burned {calories} calories",
        "put {minutes} minutes of {activity} in my log",
        "workout done: {activity} for {minutes} minutes",
        "note that i did {activity} for {minutes} minutes",
        "log {calories} calories of {activity}",
        "i've been {activity} for {minutes} minutes, record it",
        "i did a {activity} workout for {minutes} minutes",
        "mark down {minutes} minutes of {activity}",
    ],
    "create_note": [
        "take a note titled {title}",
        "note that {content}",
        "write this down: {content}",
        "new note called {title} saying {content}",
        "create a note named {title}",
        "save a note, title {title}, {content}",
        "start a note called {title} with {content}",
        "can you note down {content}",
        "note to self: {content}",
        "remember this in a note: {content}",
        "i want a note titled {title} that says {content}",
        "open a new note, {title}",
        "make a new note, call it {title}",
        "store this as a note: {content}",
        "please save a note that says {content}",
        "can i have a note titled {title}",
    ],
    "get_time": [
        "what time do they have in {location}",
        "i want to call someone in {location}, what time is it there",
        "give me the time for {location}",
        "do you know the time in {location}",
        "{location}, what time is it",
        "how late is it in {location} right now",
        "is it day or night in {location} right now",
        "are people in {location} having breakfast yet",
        "i've got family in {location}, are they awake yet",
        "if i rang {location} right now would it be too late",
        "time check for {location}",
        "how far ahead is {location}, what time is it there",
        "is it the middle of the night in {location}",
        "tell me what time it is over in {location}",
        "local time for {location}, please",
    ],
    "transfer_money": [
        "send {recipient} the {amount} i owe them",
        "pay {recipient} back the {amount} in {currency}",
        "transfer {amount} in {currency} over to {recipient}",
        "i owe {recipient} money, send them {amount}",
        "put {amount} into {recipient}'s account",
        "{recipient} needs {amount} from me, send it in {currency}",
        "move {amount} from my account to {recipient}",
        "can you send {amount} over to {recipient}",
        "please transfer {amount} to {recipient}, in {currency}",
        "pay {recipient} the sum of {amount} in {currency}",
        "i'd like to send some money to {recipient}, {amount} in {currency}",
        "split the bill with {recipient}, send them {amount}",
        "reimburse {recipient} for {amount}",
        "{recipient} lent me {amount}, pay it back",
        "send {recipient} money: {amount} in {currency}",
        "transfer money to {recipient}, the amount is {amount}",
    ],
}

_GREETINGS_4 = [
    "hey there friend, ",
    "hey champ, ",
    "hullo, ",
    "hello hello, ",
    "heya, ",
    "oi, ",
    "howdy partner, ",
    "hi friend, ",
    "ahoy, ",
    "hey pal, ",
    "well hello, ",
    "salutations, ",
    "hey sport, ",
    "sup, ",
    "hi hi, ",
    "hey mate, ",
    "alright mate, ",
    "howdy there, ",
    "hello friend, ",
    "g'day, ",
    "okay phone, ",
    "listen up, ",
    "hi pal, ",
    "hallo, ",
    "ola, ",
    "hey chief, ",
    "hey dude, ",
    "hi buddy, ",
    "yeah hi, ",
    "hey so, ",
    "um hi, ",
    "hey boss, ",
    "hello dear, ",
    "hi sweetie, ",
    "hey genius, ",
    "hi again, ",
    "me again, ",
    "hey gadget, ",
    "hello helper, ",
    "ok listen, ",
    "right then, ",
    "hey bestie, ",
    "hey phone, ",
]

_LEADS_4 = [
    "do me a favour and ",
    "mind helping me and ",
    "is there a way to ",
    "just quickly ",
    "sorry to ask but ",
    "if it's not too much trouble, ",
    "quick favour: ",
    "help me out and ",
    "would it be alright to ",
    "please go ahead and ",
    "feel free to ",
    "be a sweetheart and ",
    "be a pal and ",
    "i wanna ",
    "i'm trying to ",
    "it'd be handy to ",
    "my request is to ",
    "i gotta ",
    "would love to ",
    "just wanna ",
    "another thing, ",
    "while i think of it, ",
    "before i forget, ",
    "on second thought, ",
    "actually, ",
    "hmm, ",
    "so basically ",
    "um, ",
    "please just ",
    "help a guy out and ",
    "lend a hand and ",
    "quickly now, ",
    "could we ",
    "shall we ",
]

_ENDS_4 = [
    " thanks loads",
    ", if that's cool",
    " thanks a bunch",
    ", that'd be lovely",
    ", that would be ace",
    ", if that's doable",
    ", if it's no bother",
    ", no hurry",
    ", no rush at all",
    ", soon as",
    ", asap",
    ", talk later",
    " :-)",
    " ;)",
    " ^_^",
    " and stuff",
    " or whatever",
    " or something",
    ", ta",
    ", thx",
    " thx a lot",
    ", many thanks",
    ", grazie",
    ", merci",
    ", danke",
    ", gracias",
    ", appreciate it",
    ", appreciate ya",
    ", if that works",
    ", if that's alright",
    ", whenever's fine",
    ", pronto",
    ", chop chop",
    ", on the double",
    ", right away",
    ", straight away please",
    " - thanks!",
    " - ta",
    ": thanks",
    ". thanks!",
    ". much obliged",
    ", much obliged",
    ", that'd help a lot",
    ", that'd be super",
    ", lovely",
    ", brilliant",
    ", perfect",
    ", sweet",
    ", nice one",
    ", good stuff",
    " and all that",
    " and so on",
    " or so",
    ", over and out",
    ", ttyl",
    " plz",
    " pretty please",
    ", cool?",
    ", sound good?",
    ", deal?",
    " xx",
    ", muchas gracias",
    ", ta muchly",
    ", owe ya one",
    ", legend",
    ", cool beans",
    ", sorted",
    ", that'd be grand",
    ", would be fab",
    ", if it works out",
    ", if that's not a pain",
    ", no stress",
    ", easy does it",
    ", whenever suits",
    " - much love",
    ", peace out",
    ", toodles",
    " and such",
    ", mkay",
    ", hope that's fine",
    " :P",
    " <3",
    ", gotta run",
    ", take care",
]

# Variety 6: phrasings that ask for each tool in other words (synonyms of its verbs and
# nouns, slang, British and American forms, indirect requests, statements of the problem,
# fragments), and more openings and closings, many of them trailing clauses without a
# comma. Same rules as variety 4.
SYNONYM_TEMPLATES: dict[str, list[str]] = {
    "get_weather": [
        "what's the outlook for {city}",
        "will I need my brolly in {city}",
        "meteorological conditions in {city}, please",
        "is it chilly in {city} these days",
        "what are conditions like in {city} for the coming {days} days",
        "gimme the {city} forecast in {unit}",
        "any chance of showers in {city}",
        "{city}: rain or shine?",
        "how humid is it in {city}",
        "flying into {city} soon, what clothes suit the conditions there",
        "predicted highs and lows for {city} across {days} days",
        "is it freezing over in {city}",
        "what's the sky doing above {city}",
        "{days} day prediction for {city}, in {unit}",
        "is it windy in {city}",
        "read me the temperature in {city} in degrees {unit}",
        "planning a picnic in {city}, will it stay dry",
        "heat wave in {city}? show me the next {days} days",
    ],
    "set_timer": [
        "countdown of {minutes} minutes please",
        "could you clock {minutes} minutes for the {label}",
        "egg timer for {minutes} minutes",
        "ring when {minutes} minutes have gone by",
        "tell me when it's been {minutes} minutes",
        "give me a shout in {minutes} minutes, it's for the {label}",
        "{minutes} minute countdown for {label} please",
        "any way to get a beep after {minutes} minutes",
        "i'm baking {label}, beep at me after {minutes} minutes",
        "keep track of {minutes} minutes for {label}",
        "holler at me after {minutes} minutes",
        "set the kitchen timer to {minutes} minutes",
        "{minutes} minutes and then a beep, thanks",
        "keep time for the {label}: {minutes} minutes",
        "i'll be in the shower, give me {minutes} mins then beep",
        "sound a chime after {minutes} minutes for the {label}",
        "i've got {minutes} minutes of {label} to do, time me",
        "notify me when {minutes} minutes elapse",
    ],
    "send_message": [
        "shoot a text over to {recipient} that says {text}",
        "tell {recipient} via text that {text}",
        "could you message {recipient} and say {text}",
        "bang out a quick message to {recipient}: {text}",
        "{recipient} needs to hear that {text}, send a text",
        "hit {recipient} up on {app} with {text}",
        "send word to {recipient}: {text}",
        "can you pass along to {recipient} that {text}",
        "dm {recipient} on {app} saying {text}",
        "texting {recipient}, write {text}",
        "a quick note to {recipient} over {app}, it should say {text}",
        "relay to {recipient} that {text}",
        "contact {recipient} by text: {text}",
        "buzz {recipient} a message reading {text}",
        "let {recipient} hear from me on {app}: {text}",
        "fling {recipient} a quick txt: {text}",
        "post {text} to {recipient} in a text message",
        "leave {recipient} a text reading {text}",
    ],
    "create_event": [
        "jot {title} into the calendar for {date}",
        "add {title} to my schedule on {date} at {time}",
        "I'm booked for {title} on {date}, log it in the calendar",
        "slot {title} in on {date} at {time}",
        "calendar entry for {title} at {location} on {date}",
        "{title} happens {date}, pop it in my diary",
        "note in my agenda: {title} on {date} at {time}",
        "we've arranged {title} for {date} at {location}",
        "could you stick {title} in my planner for {date}",
        "{date} at {time}: {title}, in the calendar please",
        "put down {title} at {location}, {date}",
        "new appointment: {title}, {date} at {time}",
        "register {title} on {date} in my calendar",
        "there's a {title} happening at {location} at {time} on {date}, add it",
        "hold {time} on {date} for {title}",
        "organise {title} on {date} in the calendar",
        "diarise {title} for {date} at {time}",
        "my {title} is at {location} on {date}, keep it in my calendar",
    ],
    "create_reminder": [
        "i tend to forget to {text}, keep me honest",
        "jog my memory at {time} to {text}",
        "prod me on {date} to {text}",
        "I'll need a prompt to {text} at {time}",
        "give me a nudge {date} to {text}",
        "help me remember that I need to {text}",
        "could you poke me at {time} so I {text}",
        "on {date} at {time} tell me to {text}",
        "make me remember to {text} on {date}",
        "i'm likely to forget to {text}, flag it for {time}",
        "set an alert for {date} so I {text}",
        "heads up needed at {time}: {text}",
        "prompt me to {text} {date}",
        "I'd better not forget to {text}, so nudge me at {time}",
        "shout at me on {date} to {text}",
        "a reminder would help, I've got to {text}",
        "tap me on the shoulder at {time} to {text}",
        "bug me {date} about {text}",
    ],
    "convert_units": [
        "how many {to_unit} are in {value} {from_unit}",
        "scale {value} {from_unit} across to {to_unit}",
        "{value} {from_unit}, what's that in {to_unit}",
        "change {value} {from_unit} over into {to_unit}",
        "what do {value} {from_unit} come to in {to_unit}",
        "the recipe says {value} {from_unit} but I only know {to_unit}",
        "{value} {from_unit}: give it to me in {to_unit}",
        "do the math, {value} {from_unit} into {to_unit}",
        "rewrite {value} {from_unit} as {to_unit}",
        "whats {value} {from_unit} in terms of {to_unit}",
        "figure out how many {to_unit} make {value} {from_unit}",
        "{value} {from_unit} equivalent in {to_unit}",
        "in {to_unit}, how much is {value} {from_unit}",
        "restate {value} {from_unit} using {to_unit}",
        "my map says {value} {from_unit}, how far is it in {to_unit}",
        "unit conversion please, {value} {from_unit} to {to_unit}",
        "tell me {value} {from_unit} in {to_unit} terms",
        "{to_unit} please: {value} {from_unit}",
    ],
    "convert_currency": [
        "what would {amount} {from_currency} fetch in {to_currency}",
        "at today's rate {amount} {from_currency} gets me how much {to_currency}",
        "what's the going rate, {amount} {from_currency} to {to_currency}",
        "{amount} {from_currency} comes to how many {to_currency}",
        "i'm spending {amount} {from_currency} abroad, what's that back home in {to_currency}",
        "cash conversion: {amount} {from_currency} into {to_currency}",
        "holiday money: {amount} {from_currency}, worth what in {to_currency}",
        "if I trade {amount} {from_currency} for {to_currency}, how much do I get",
        "{to_currency} equivalent of {amount} {from_currency}",
        "what are {amount} {from_currency} in {to_currency} money",
        "forex check: {amount} {from_currency} against {to_currency}",
        "how much {to_currency} will {amount} {from_currency} buy",
        "crunch the numbers on {amount} {from_currency} to {to_currency}",
        "quote me {amount} {from_currency} in {to_currency}",
        "cost of {amount} {from_currency} expressed in {to_currency}",
        "the bill says {amount} {from_currency}, how much in {to_currency}",
        "change my {amount} {from_currency} to {to_currency}",
        "what does {amount} {from_currency} work out to in {to_currency}",
    ],
    "web_search": [
        "give {query} a google",
        "look up {query} on the internet",
        "scour the net for {query}",
        "search engine results for {query}, just {max_results}",
        "can you find anything online about {query}",
        "research {query} for me",
        "i wonder about {query}, check the web",
        "lookup {query} online and return {max_results} pages",
        "trawl the internet for {query}",
        "bing {query}",
        "any web results on {query}",
        "seek out info about {query}",
        "what can you dig up online about {query}",
        "{max_results} web pages about {query}",
        "i'm trying to learn about {query}, go online",
        "surf the web for {query}",
        "pull {max_results} sites covering {query}",
        "check the internet: {query}",
    ],
    "translate_text": [
        "my pal only speaks {target_language}, how should I put {text}",
        "word for word into {target_language} please: {text}",
        "need a {target_language} rendering of {text}",
        "the {target_language} equivalent of {text} please",
        "change {text} from {source_language} to {target_language}",
        "i'm writing a card in {target_language}, it should say {text}",
        "help, {text} needs to be in {target_language}",
        "i speak {source_language}, what's {text} in {target_language}",
        "{text}, how is that said in {target_language}",
        "swap {text} over from {source_language} for me",
        "could you put {text} in {target_language} for me",
        "from {source_language}: {text}, make it {target_language}",
        "how would you write {text} in {target_language}",
        "i need to say {text} to a {target_language} speaker",
        "{source_language} to {target_language}, please: {text}",
        "turn this {source_language} into {target_language}: {text}",
        "what's the {target_language} way to say {text}",
        "what would {text} be if written in {target_language}",
    ],
    "play_music": [
        "whack on {query}",
        "my ears need {query}",
        "fire up {query} {shuffle+}",
        "pump up {query}",
        "play some tunes by {query}",
        "chuck on {query}",
        "stick on some {query}",
        "give me {query} {shuffle-}",
        "could I hear {query}",
        "{query} through the speakers please",
        "cue {query} {shuffle+}",
        "bang on some {query}",
        "let's rock out to {query}",
        "let's jam to {query}",
        "put the record {query} on",
        "drop some {query} {shuffle+}",
        "I need some {query} in my ears",
        "tunes: {query}, {shuffle-}",
    ],
    "get_directions": [
        "i'm clueless about getting to {destination}",
        "how do I find {destination}",
        "lead me to {destination} from {origin}",
        "directions needed, heading for {destination}",
        "how would I go from {origin} to {destination} {mode}",
        "point me in the direction of {destination}",
        "what's the fastest way to {destination} {mode}",
        "talk me through getting to {destination}",
        "show me the map to {destination}",
        "i'm trying to find my way to {destination}",
        "plot a course to {destination} from {origin}",
        "how to get to {destination} by {mode}",
        "which road takes me to {destination}",
        "set the satnav for {destination}",
        "route me from {origin} to {destination} {mode}",
        "where do i turn to get to {destination}",
        "{mode}, what's my route to {destination}",
        "how do I make my way over to {destination} from {origin}",
    ],
    "add_to_list": [
        "chuck {item} onto the {list_name} list",
        "for the {list_name} list, we want {item}",
        "we need {item}, put it down for {list_name}",
        "can {item} go on my {list_name} list",
        "add {item} under {list_name}",
        "remember to pick up {item}, put that on the {list_name} list",
        "insert {item} into {list_name}",
        "include {item} on the {list_name}",
        "tack {item} onto my {list_name} list",
        "scribble {item} on the {list_name} list",
        "we're all out of {item}",
        "slap {item} on the {list_name} list",
        "{item} for the {list_name} list please",
        "enter {item} in my {list_name} list",
        "my {list_name} list is missing {item}",
        "need to buy {item}, add to {list_name}",
        "i ran out of {item}, add it to my list",
        "{item} belongs on the {list_name} list",
    ],
    "set_thermostat": [
        "toasty please, {temperature} in the {room}",
        "crank the heating up to {temperature}",
        "set the air con to {temperature} in the {room}",
        "bump the temp to {temperature}",
        "i'm freezing, get the {room} to {temperature}",
        "it's boiling in the {room}, drop it to {temperature}",
        "climate control {temperature} degrees",
        "can the {room} be {temperature} degrees",
        "warm the place to {temperature}",
        "chill the {room} to {temperature}",
        "the {room} is too cold, make it {temperature}",
        "heater at {temperature} in the {room}",
        "{temperature} on the thermostat for the {room}",
        "knock the temperature down to {temperature}",
        "set the {room} heating to {temperature}",
        "i'd like it {temperature} degrees in here",
        "dial the {room} temp to {temperature}",
        "turn up the heat in the {room} to {temperature}",
    ],
    "control_lights": [
        "{room} bulbs {state}",
        "lights {state} in the {room} please",
        "can you switch the {room} lamp {state}",
        "dim the {room} to {brightness} percent",
        "{room} lighting {state}",
        "make it brighter in the {room}, {brightness} percent",
        "i'd like the {room} illumination {state}",
        "hit the lights in the {room}",
        "set the {room} lamps to {brightness}%",
        "{room} lamps {state} please",
        "it's pitch black in the {room}, put the lights {state}",
        "lights at {brightness} percent in the {room}",
        "get the light {state} in the {room}",
        "the {room} is too bright, take it to {brightness} percent",
        "power {state} the {room} lights",
        "illuminate the {room}",
        "the {room} needs its lighting {state}",
        "{brightness} percent brightness for the {room} lights",
    ],
    "set_alarm": [
        "i have to be up and about by {time}",
        "I need to be awake by {time}",
        "alarm clock at {time} {repeat_daily+}",
        "get me out of bed at {time}",
        "make sure I'm up at {time} for {label}",
        "set a wake-up call for {time}",
        "buzz me awake at {time} {repeat_daily-}",
        "i've got to rise at {time}",
        "{time} wake up please, {repeat_daily+}",
        "could you wake me at {time} for {label}",
        "beep me at {time} {repeat_daily+}",
        "{label} starts early, so get me up at {time}",
        "don't let me oversleep, {time}",
        "set my phone to ring at {time}",
        "{label} at {time}, I need an alarm {repeat_daily-}",
        "shake me awake at {time}",
        "{time} alarm {repeat_daily+} with the label {label}",
        "schedule an alarm for {time}",
    ],
    "call_contact": [
        "haven't spoken to {contact} in ages, get them on a call",
        "punch in {contact}'s number",
        "i fancy a chat with {contact}, phone them",
        "hands free, {speaker+}, and get {contact} for me",
        "patch me through to {contact}",
        "can you dial up {contact}",
        "phone up {contact} {speaker-}",
        "I want to speak with {contact} {speaker+}",
        "could you get me through to {contact}",
        "put me through to {contact}",
        "touch base with {contact} by phone",
        "my battery's fine, so let's have a natter with {contact} by phone",
        "handset only, {speaker-}, i'm phoning {contact}",
        "{contact} on the line please",
        "get hold of {contact} by phone",
        "reach {contact} by phone {speaker+}",
        "reach out to {contact} with a call",
        "i need a word with {contact}, dial them",
    ],
    "send_email": [
        "electronic mail to {to} reading {body}",
        "get a mail over to {to} headed {subject}",
        "fire an email off to {to} with subject {subject}",
        "compose mail to {to} saying {body}",
        "e-mail {to} and say {body}",
        "get an email out to {to} about {subject}",
        "can you mail {to} that {body}",
        "draft an email to {to}, subject {subject}, body {body}",
        "ping {to} an email saying {body}",
        "send off an email to {to}",
        "shoot over an email to {to} regarding {subject}",
        "I need to write {to} an email that says {body}",
        "email {to} with subject {subject}",
        "dispatch an email to {to}: {body}",
        "email message to {to}, heading {subject}",
        "type up an email to {to} saying {body}",
        "reach out to {to} by email about {subject}",
        "send a mail to {to} with {subject} in the subject line",
    ],
    "book_restaurant": [
        "reserve a table at {restaurant}",
        "book us in at {restaurant} for {party_size}",
        "grab a table at {restaurant} for {time}",
        "get me a booking at {restaurant} on {date}",
        "I want to dine at {restaurant} at {time}",
        "reservation for {party_size} at {restaurant} at {time}",
        "can we get into {restaurant} on {date}",
        "hold a table for {party_size} at {restaurant}",
        "{restaurant} for {party_size}, {date} at {time}",
        "{date} we'd love to eat at {restaurant}, grab us seats",
        "make a booking at {restaurant} for {party_size} people",
        "we'd like to have dinner at {restaurant} on {date}",
        "save us seats at {restaurant} at {time}",
        "book {party_size} covers at {restaurant}",
        "table booking at {restaurant} for {date}",
        "could you reserve {restaurant} for {party_size} at {time}",
        "we're eating at {restaurant} at {time}, book it",
        "a dinner booking at {restaurant} for {party_size} on {date}",
    ],
    "book_ride": [
        "no car of my own and {destination} is miles away, sort me transport",
        "rideshare to {destination}",
        "I need a car from {pickup} to {destination}",
        "hail a cab to {destination}",
        "summon a {ride_type} ride to {destination}",
        "a lift to {destination} please",
        "cab from {pickup} to {destination}",
        "order me a {ride_type} to {destination}",
        "get a car to come to {pickup}",
        "someone has to take me to {destination}, get a car",
        "book transport from {pickup} to {destination}",
        "can someone drive me to {destination}",
        "send a driver to {pickup}",
        "a {ride_type} car from {pickup} to {destination}",
        "taxi please, going to {destination}",
        "arrange a pickup at {pickup}",
        "get me a minicab to {destination}",
        "request a {ride_type} ride from {pickup} to {destination}",
    ],
    "get_stock_price": [
        "what's {symbol} worth right now",
        "how's {symbol} doing on the market",
        "what's the ticker {symbol} showing",
        "how's the market treating {symbol}",
        "what's the market price of {symbol}",
        "{symbol}, value per share",
        "how are {symbol} shares doing",
        "peek at {symbol} for me",
        "how pricey is {symbol}",
        "where is {symbol} trading",
        "what's {symbol} going for",
        "has {symbol} gone up",
        "stock quote {symbol}",
        "is {symbol} down today",
        "market value for {symbol}",
        "{symbol} equity price",
        "what does a {symbol} share cost",
        "did {symbol} climb or fall",
    ],
    "get_news": [
        "anything fresh on {topic}",
        "what's been reported lately about {topic}",
        "the gist of {topic} lately",
        "fill me in on {topic}",
        "update me on {topic}",
        "give me {count} {topic} stories",
        "what are the papers saying about {topic}",
        "give me the {topic} highlights",
        "bring me up to speed on {topic}",
        "news digest for {topic}, {count} items",
        "any breaking news in {topic}",
        "what's the scoop on {topic}",
        "{count} top {topic} articles",
        "recent reports about {topic}",
        "read out the {topic} headlines",
        "current events in {topic}",
        "what's trending in {topic}",
        "give me a rundown of {topic}",
    ],
    "calculate_tip": [
        "how much gratuity on {bill_amount}",
        "what's {tip_percent} percent gratuity on {bill_amount}",
        "tip on a {bill_amount} tab",
        "the check is {bill_amount}, what do I leave",
        "{bill_amount} total, how much should I tip",
        "{tip_percent}% of {bill_amount}, tip amount please",
        "service charge at {tip_percent} percent on {bill_amount}",
        "work out the gratuity for {bill_amount}",
        "what's a fair tip on {bill_amount}",
        "i want to leave {tip_percent} percent on {bill_amount}",
        "tip {tip_percent} percent on a bill of {bill_amount}",
        "gratuity calc: {bill_amount}",
        "how much extra for the waiter on {bill_amount}",
        "{bill_amount} meal, {tip_percent} percent, what's the tip",
        "add a {tip_percent} percent tip to the {bill_amount} check",
        "what tip do I give on {bill_amount}",
        "we spent {bill_amount}, how much should we tip",
        "tipping {tip_percent} percent on {bill_amount} comes to what",
    ],
    "find_recipe": [
        "how do I prepare {dish}",
        "a recipe for {dish} please",
        "I'd like to whip up {dish}",
        "cooking instructions for {dish}",
        "{dish} recipe that's {vegetarian+}",
        "what's the method for {dish}",
        "i want to bake {dish}",
        "steps to cook {dish} in {max_minutes} minutes",
        "fast {dish} recipe, no more than {max_minutes} minutes",
        "how would I make {dish} {vegetarian+}",
        "get me a {dish} recipe {vegetarian-}",
        "i fancy cooking {dish}",
        "a {vegetarian+} version of {dish}",
        "ingredients and method for {dish}",
        "{dish} that I can make in {max_minutes} minutes",
        "dig up a recipe for {dish}",
        "help me make {dish}",
        "a {max_minutes} minute {dish} recipe",
    ],
    "track_package": [
        "where's my parcel {tracking_number}",
        "keep tabs on {tracking_number}",
        "consignment {tracking_number}, where has it got to",
        "has package {tracking_number} arrived",
        "my courier number is {tracking_number}, where is the box",
        "{tracking_number} delivery update",
        "where's shipment {tracking_number} now",
        "is my order {tracking_number} here yet",
        "follow up on delivery {tracking_number}",
        "when does {tracking_number} get here",
        "what's happening with parcel {tracking_number}",
        "check shipping on {tracking_number}",
        "has {tracking_number} been dispatched",
        "locate my shipment {tracking_number}",
        "how long until {tracking_number} lands on my doorstep",
        "tracking update on {tracking_number}",
        "how's my package {tracking_number} coming along",
        "courier status for {tracking_number}",
    ],
    "set_volume": [
        "louder on the {device}, {level} should do",
        "turn up the {device} to {level}",
        "turn down the {device} to {level}",
        "volume {level} on {device}",
        "sound level {level}",
        "set the loudness to {level}",
        "the baby's asleep, soften the {device} to {level}",
        "{device} sound at {level}",
        "pump the {device} up to {level}",
        "can the {device} be at {level} percent",
        "the {device} is deafening me, bring it to {level}",
        "amp the {device} up to {level}",
        "audio to {level} on the {device}",
        "the {device} is too quiet, make it {level}",
        "I can barely hear the {device}, {level} please",
        "knock the {device} down to {level}",
        "{device} audio level {level}",
        "make the sound {level} percent",
    ],
    "search_flights": [
        "plane tickets from {origin} to {destination}",
        "fly {origin} to {destination} on {date}",
        "air travel to {destination} on {date}",
        "show me departures from {origin} to {destination}",
        "is there a plane going my way to {destination}",
        "what planes go from {origin} to {destination}",
        "are there seats for {passengers} flying to {destination}",
        "compare airfares to {destination} on {date}",
        "look for a plane to {destination}",
        "airline options from {origin} to {destination} on {date}",
        "any direct flights to {destination}",
        "flying out of {origin} on {date}, what's available",
        "fares for {passengers} people to {destination}",
        "trip by air from {origin} to {destination}",
        "I need plane tickets for {passengers} to {destination} on {date}",
        "which airlines go to {destination}",
        "search air routes from {origin} to {destination}",
        "jetting off to {destination} on {date}, what flights are there",
    ],
    "book_hotel": [
        "put me up somewhere in {city}",
        "find me a place to crash in {city}",
        "room for {nights} nights in {city}",
        "b&b in {city} from {check_in}",
        "secure accommodation in {city} for {guests} people",
        "I need digs in {city} for {nights} nights",
        "somewhere to sleep in {city} arriving {check_in}",
        "hotel reservation in {city} for {guests}",
        "book an inn in {city}",
        "a motel in {city} for {nights} nights",
        "I'm looking for lodgings in {city}",
        "reserve a suite in {city} from {check_in}",
        "overnight stay in {city} for {guests} guests",
        "get me a bed in {city} for {nights} nights",
        "booking a stay in {city} starting {check_in}",
        "where can we stay in {city}",
        "a room in {city}, checking in {check_in}, {guests} guests",
        "I'll be in {city} for {nights} nights, sort me out a room",
    ],
    "define_word": [
        "what's {word} all about",
        "{word} means what exactly",
        "consult the dictionary on {word}",
        "give me a quick definition, {word}",
        "i'm stumped by {word}",
        "what's {word} supposed to mean",
        "I'm not sure what {word} is",
        "{word}? never heard of it",
        "what's the sense behind {word}",
        "clarify the term {word}",
        "what's the sense of {word}",
        "how is {word} defined",
        "look {word} up in a dictionary",
        "what is meant by {word}",
        "{word}, explain it to me",
        "spell out what {word} means",
        "unpack the word {word}",
        "in plain english, {word} is what",
    ],
    "log_workout": [
        "note my {activity} session, {minutes} minutes",
        "I exercised: {activity}, {minutes} minutes",
        "my training diary needs {activity} in it",
        "record a {activity} session that burned {calories} calories",
        "put down {minutes} minutes of {activity}",
        "enter {activity} for {minutes} minutes",
        "just got back from {activity}, {minutes} minutes",
        "count {activity} towards my training",
        "save my {activity} exercise",
        "{activity} done, {minutes} mins, {calories} cals",
        "chalk up {minutes} minutes of {activity}",
        "log my exercise: {activity}",
        "I did {activity} and burned {calories} calories, write it down",
        "training session: {activity}, {minutes} minutes",
        "fitness entry, {activity} for {minutes} minutes",
        "i spent {minutes} minutes doing {activity}",
        "add {calories} calories burned from {activity}",
        "keep track of my {activity} session",
    ],
    "create_note": [
        "scrawl down {content}",
        "scribble this down: {content}",
        "make a memo: {content}",
        "write up a note called {title}",
        "save {content} as a note",
        "record this: {content}",
        "quick memo titled {title}: {content}",
        "store {content} in my notes",
        "pin a note with {content}",
        "put down in writing: {content}",
        "new page in my notes titled {title}",
        "capture this idea: {content}",
        "memo {title} with {content}",
        "note it down: {content}",
        "write {content} down for me",
        "keep this for later: {content}",
        "a note headed {title} that reads {content}",
        "log a note: {content}",
    ],
    "get_time": [
        "what does the clock read in {location}",
        "my mate lives in {location}, is it sensible o'clock there",
        "{location} local time please",
        "hour in {location} right now",
        "are they still up in {location}",
        "current local time, {location}",
        "time over in {location}",
        "clock time in {location}",
        "how early is it in {location}",
        "what's the time difference with {location}",
        "have they gone to bed in {location}",
        "is it morning in {location}",
        "is it lunchtime in {location} yet",
        "what o'clock is it in {location}",
        "tell me {location}'s time",
        "whats the time at {location}",
        "{location} clock",
        "would it be rude to phone {location} now",
    ],
    "transfer_money": [
        "i'd like {recipient} to receive {amount} from my account",
        "{recipient} gets {amount} {currency} from me",
        "zap {recipient} {amount}",
        "bank transfer of {amount} to {recipient}",
        "pay back {recipient} {amount}",
        "settle up with {recipient}, {amount}",
        "chip in {amount} {currency} for {recipient}",
        "refund {recipient} {amount}",
        "sling {recipient} {amount}",
        "cover {recipient} for {amount}",
        "{amount} to {recipient} please",
        "lend {recipient} {amount}",
        "deposit {amount} into {recipient}'s account",
        "I need to pay {recipient} {amount}",
        "fund {recipient} with {amount} {currency}",
        "i promised {recipient} {amount}, sort the payment",
        "square up with {recipient} for {amount}",
        "{recipient} is owed {amount} in {currency}, settle it",
    ],
}

# New ways to open a request.
_GREETINGS_6: list[str] = [
    "hiya ", "hey hey, ", "heya there, ", "hey gorgeous, ", "howdy, ", "hello again, ",
    "hiya love, ", "hi helper, ", "greetings, ", "hey you, ", "ok so, ",
    "alright, ", "heyo, ", "hey lovely, ", "hi love, ", "hey darling, ",
    "hello mate, ", "hey buddy, ", "wassup, ", "what's up, ", "hey matey, ",
    "hey friend, ", "hello you, ", "hey hun, ", "oy, ", "hey ho, ",
    "aloha, ", "hiya pal, ", "hey fam, ", "hey bro, ", "hi bud, ",
    "hey there buddy, ", "hello there, ", "hey again, ", "sup buddy, ",
    "excuse me, ", "pardon me, ", "quick one, ", "hey quick one, ",
    "hey hey hey, ", "hey sunshine, ", "hi all, ", "hey kiddo, ",
    "hi hello, ", "hey ya, ", "well hi, ", "oh hey, ", "hey there pal, ",
    "hullo there, ", "sup dude, ", "hey ", "oi oi ", "hi ", "hello ",
]

# New lead-ins between the greeting and the request.
_LEADS_6: list[str] = [
    "would you mind ", "i was hoping you could ", "could you ",
    "can you please ", "i'd appreciate it if you could ", "be a dear and ",
    "would you be able to ", "i need you to ", "please could you ", "be a star and ",
    "go ahead and ", "if you could ", "i'd like you to ", "can i ask you to ",
    "it would be great if you could ", "would you be so kind as to ",
    "think you could ", "reckon you could ", "you able to ",
    "how about you ", "let's ", "you think you can ", "could you possibly ",
    "can you just ", "hey can you ", "quick request: ", "real quick, ",
    "i'd love it if you'd ", "i'd be chuffed if you'd ", "need you to ", "wanna ",
    "can ya ", "could ya ", "i want you to ", "gonna need you to ",
    "alright so ", "so um ", "hey could you ", "i'd be grateful if you'd ",
    "it'd be nice if you could ", "i'm wondering if you could ",
    "fancy helping me ", "any way you could ", "just go ahead and ",
    "next up, ", "one more thing, ", "also, ", "and also ", "oh and ",
    "last thing, ", "okay so ", "right so ",
]

# New closings tacked onto the end of a request.
_ENDS_6: list[str] = [
    " whenever you're able", " asap", " for me real quick", " if you don't mind",
    " and let me know", " for us", " ta love", " and ping me after",
    " please and thank you", " thank you", " thanks", " if you're able",
    " if you would", " for me please", " please", " pls", " would you",
    " could you", " will you", " yeah", " ok", " okay?", " alright",
    " for me", " real quick", " quick as you can", " ideally",
    " whenever you're free", " no rush", " if that's ok",
    " if that's okay with you", " for me mate", " while you're at it",
    " before I forget", " and thanks", " and thank you",
    " if it's not a bother", " as soon as you can", " at your convenience",
    " for me thanks", " thanks so much", " and confirm",
    " and that's it", " that's all", " ty", " tysm",
    " much appreciated", " i'd appreciate it", " would be great",
    " that'd be great", " you're a star", " you're the best", " I owe you",
    " mate", " buddy", " my friend", " if you please", " nothing else",
    " sometime soon", " straight away", " quickly", " please quickly",
    " make it happen", " for me would you", " ta very much", ", ta love",
    ". thank you", "! thanks", ", kthx", " please?", " thanks heaps",
]

# Variety 7: phrasings that go on past their last value (a reason, a purpose, a time
# frame, a second sentence), and more openings and closings, so that the end of a value
# is read from the request rather than from a closing seen before. Same rules as variety 4.
CONTEXT_TEMPLATES: dict[str, list[str]] = {
    "get_weather": [
        "what's the weather doing in {city} because I'm meant to be cycling later",
        "forecast for {city} over {days} days, we're camping so be honest",
        "should I bring a brolly to {city} or leave it at home",
        "how's {city} shaping up weather-wise for the weekend",
        "give me {city} in {unit} for the next {days} days so I can plan the washing",
        "{city} forecast in {unit} please, my gran only reads that scale",
        "mum's visiting {city}, is she going to need a jumper there",
        "rain or sun in {city} before I hang the laundry out",
        "outlook for {city}, {days} days ahead, as we're driving up on Friday",
        "check {city} for me, is the weather any good for a barbecue",
        "weather in {city}?",
        "is {city} cold at the moment",
        "any frost due in {city} over the coming {days} days",
        "I'm off to {city} for {days} days - what should I expect weather-wise",
    ],
    "set_timer": [
        "{label} is simmering - start {minutes} minutes and shout at me after",
        "{minutes} min countdown please, the {label} is in the oven",
        "I'm steeping {label}, give me {minutes} minutes before I check it",
        "run a {minutes} minute countdown for {label} because I always lose track",
        "set {minutes} minutes for the {label} otherwise I'll forget about it",
        "the {label} wants {minutes} minutes, yell when it's done",
        "pop a {minutes} minute timer on",
        "{minutes} minutes for {label} then beep loudly",
        "{minutes}-minute timer, call it {label}, cheers",
        "could you count {minutes} minutes down for me while I nap",
        "timer: {label}, {minutes} mins, I'll be out in the garden",
        "put {minutes} minutes on in case the {label} boils over",
        "give me a {minutes} minute power nap countdown",
        "{minutes} minutes please",
    ],
    "send_message": [
        "text {recipient} saying {text} and send it on {app} because they never check normal texts",
        "{recipient} should hear this via {app}: {text}",
        "could you let {recipient} know by text that {text}? I'm driving",
        "send {recipient} the following over {app}: {text}",
        "{recipient} needs a text: {text}. Use {app} please",
        "via {app} to {recipient}: {text}",
        "{app} message to {recipient} reading {text} - just that, nothing else",
        "quickly text {recipient} that {text}. I'm stuck in a meeting",
        "shoot {recipient} a {app} saying {text}. My hands are full",
        "I'm in a queue, so message {recipient}: {text}",
        "write {recipient} a short text - {text} - and send it through {app} before they leave",
        "can you tell {recipient} over text {text}",
        "message to {recipient}: {text}. Send it as {app} since that's what they use",
        "ask {recipient} by text {text}",
    ],
    "create_event": [
        "stick {title} in the calendar for {date} at {time} so nobody double-books me",
        "I've a {title} on {date} at {location}, add it before I forget",
        "put {title} down for {date} at {time}, it's a big one",
        "{date}: {title} at {location} from {time} - please log it",
        "book out {date} at {time} for {title} because the whole team is coming",
        "calendar {title} at {location} on {date}",
        "we've got {title} {date} at {time}",
        "my {title} got moved to {date}, pop it in",
        "reserve my {time} slot on {date} for {title} as it can't move",
        "add {title} at {location}, {date} at {time}, in case anyone asks",
        "schedule in {title}, {date}",
        "enter {title} on {date} in my diary",
        "put a {title} event in for {date} at {location} while I sort the invites",
        "get {title} at {time} on {date} into my calendar, it's important",
    ],
    "create_reminder": [
        "remind me to {text} at {time} because I always forget",
        "remind me to {text} on {date} before it slips my mind",
        "can you make sure I remember to {text} {date}, it's really important",
        "at {time} give me a nudge to {text}",
        "I absolutely have to {text} on {date} at {time} so please remind me",
        "set me a reminder for {date}: {text}",
        "note to self for {time}: {text}",
        "{text} - remind me at {time} please, I'm terrible with this stuff",
        "jog me at {time} on {date} to {text} otherwise I'll never do it",
        "at {time} I'm meant to {text}, so please poke me about it",
        "I've got to {text} {date}. Can you keep it on your radar",
        "reminder at {time}: {text}",
        "flag {date} for me to {text} since my memory is shocking",
        "my brain's fried, remind me to {text} at {time}",
    ],
    "convert_units": [
        "how many {to_unit} is {value} {from_unit} because the recipe is foreign",
        "{value} {from_unit} in {to_unit} please, I'm filling in a form",
        "what would {value} {from_unit} be in {to_unit} for the plans",
        "convert {value} {from_unit} to {to_unit} so I can compare them",
        "the sign says {value} {from_unit}, what's that in {to_unit} roughly",
        "need {value} {from_unit} expressed in {to_unit} for my homework",
        "{value} {from_unit} -> {to_unit}",
        "how much is {value} {from_unit} measured in {to_unit}",
        "pls change {value} {from_unit} to {to_unit}",
        "got {value} {from_unit} here, how many {to_unit} does that make",
        "put {value} {from_unit} into {to_unit} for me since I'm rubbish at maths",
        "{value} {from_unit} to {to_unit} - a rough answer is fine",
        "{from_unit} into {to_unit}, the figure is {value}, cheers",
        "what's {value} {from_unit} once it's converted to {to_unit}",
    ],
    "convert_currency": [
        "what do {amount} {from_currency} come to in {to_currency} at today's rate",
        "I've got {amount} {from_currency} left over, how much is it in {to_currency}",
        "exchange {amount} {from_currency} to {to_currency} so I know what I'm spending",
        "{amount} {from_currency} into {to_currency} before I buy this jacket",
        "convert {amount} from {from_currency} to {to_currency}, roughly is fine",
        "how much {to_currency} would {amount} {from_currency} get me at the airport",
        "changing {amount} {from_currency} to {to_currency}, what will I end up with",
        "the hotel charged {amount} {from_currency}, what's that in {to_currency}",
        "back home {amount} {from_currency} buys a lot, what is it in {to_currency} though",
        "is {amount} {from_currency} a lot in {to_currency}",
        "money conversion: {amount} {from_currency} to {to_currency}",
        "swap {amount} {from_currency} for {to_currency}, how much do I get",
        "how much is {amount} {from_currency} in {to_currency} since I'm paying by card",
        "price tag says {amount} {from_currency}, give it to me in {to_currency}",
    ],
    "web_search": [
        "search the net for {query} and bring back {max_results} links for my essay",
        "dig around online for {query}",
        "could you hunt the internet for {query}? I need {max_results} decent sources",
        "find me {max_results} results about {query} because my teacher wants references",
        "what's out there on the web about {query}? I'm doing a presentation on it",
        "trawl the web for {query}, just the top {max_results} please",
        "do an online search: {query}",
        "{query} - search it and show {max_results} results",
        "I want to read up on {query}, search online",
        "online lookup for {query}, limit it to {max_results} since I'm on mobile data",
        "search for {query} on the web. I need to check the facts",
        "fetch {max_results} search results for {query}",
        "run {query} through a web search",
        "look for {query} online and give me {max_results} so I'm not overwhelmed",
    ],
    "translate_text": [
        "meeting my partner's parents soon, teach me {text} in {target_language}",
        "translate {text} from {source_language} to {target_language} for a sign I'm making",
        "put {text} into {target_language} so the waiter understands",
        "what's {text} in {target_language}, asking for a friend",
        "I need the {target_language} for {text}",
        "I've got some {source_language} here, make it {target_language}: {text}",
        "{target_language} translation of {text} please, it's for a birthday card",
        "convert {text} to {target_language} because my pen pal doesn't speak English",
        "translate from {source_language}: {text} - into {target_language}",
        "I want to greet my host with {text} in {target_language} without sounding silly",
        "how would people in a {target_language}-speaking country phrase {text}",
        "into {target_language} with this one: {text}",
        "my neighbour wrote {text} in {source_language}, what does it say in {target_language}",
        "{target_language} version of {text}, if it's not too tricky",
    ],
    "play_music": [
        "put on {query} {shuffle+} while I cook",
        "play {query} {shuffle-} because I want the album in order",
        "I'm in the mood for {query}, get it going",
        "can we have {query} on in the background for the party",
        "queue up {query} {shuffle+} for the drive home",
        "some {query} please, I need cheering up",
        "spin up {query} for me, the house is too quiet",
        "{query} on the speakers {shuffle+}",
        "start {query} from track one {shuffle-}",
        "get {query} playing so I can focus on work",
        "let's listen to {query} {shuffle+}",
        "stick {query} on for the kids in the back",
        "music time: {query}",
        "I could do with hearing {query} right now as I'm feeling low",
    ],
    "get_directions": [
        "how do I get to {destination} from {origin} by {mode} without hitting traffic",
        "directions to {destination} please, I'm running late",
        "show me the way to {destination} from {origin} because I've never been there",
        "what's the quickest {mode} route to {destination} before rush hour",
        "I'm {mode} to {destination}, which way should I go",
        "lead the way to {destination}, I'm hopeless with maps",
        "from {origin}, how would I reach {destination} {mode}",
        "get me from {origin} to {destination} as I'm completely lost",
        "{mode} to {destination} from {origin}, which way",
        "smartest route over to {destination} at this hour",
        "which way is {destination} from here, I've got ten minutes",
        "navigate me {mode} to {destination} so I can make the meeting",
        "how far is it to {destination} from {origin}",
        "I need to get over to {destination} by {mode} for a job interview",
    ],
    "add_to_list": [
        "put {item} on the {list_name} list before we run out completely",
        "add {item} to {list_name} because we used the last of it",
        "we're low on {item}, note it on the {list_name} list",
        "{item} needs to be on the {list_name} list by Saturday",
        "jot {item} down on my {list_name} list while I remember",
        "can you add {item} to the {list_name} one",
        "pop {item} onto {list_name}, the kids keep asking for it",
        "on the {list_name} list, write down {item} for the next shop",
        "add {item}, we're completely out",
        "the {list_name} list needs {item} on it for the weekend",
        "slap {item} on my {list_name} list so I grab it on the way home",
        "I keep forgetting {item}, get it on the {list_name} list",
        "stick {item} at the bottom of the {list_name} list",
        "toss {item} on the {list_name} list since the shop's closing soon",
    ],
    "set_thermostat": [
        "my flat is freezing, bump the {room} to {temperature} before I get home",
        "make it {temperature} in the {room} because the baby's sleeping there",
        "heating at {temperature} for the {room} please, it's like an icebox",
        "can the {room} go to {temperature} degrees while we watch the film",
        "nudge the thermostat to {temperature}",
        "{room} to {temperature}, it's stuffy in here",
        "I'd like {temperature} degrees in the {room} tonight",
        "drop the {room} to {temperature} so I can sleep",
        "the {room} is too chilly, aim for {temperature}",
        "thermostat {temperature} please",
        "set {temperature} in the {room} as guests are coming over",
        "get the {room} up to a cosy {temperature}",
        "keep the {room} at {temperature} degrees for the rest of the day",
        "{room} thermostat, {temperature}, ta",
    ],
    "control_lights": [
        "I'm off to sleep, so the {room} lights need to go {state}",
        "{room} lights {state} please, my hands are full",
        "flip the lights {state} in the {room} before the guests arrive",
        "{state} with the {room} lights, the sun's gone down",
        "set the {room} lamps to {brightness} percent for movie night",
        "could you knock the {room} lights {state}",
        "turn the {room} lighting {state}, I left it on again",
        "I can't see a thing in the {room}, lights {state}",
        "{brightness} percent in the {room} so it's not so harsh",
        "leave the {room} lights {state} at {brightness} percent while I read",
        "bulbs {state} in the {room}",
        "dim the {room} down to {brightness} so the baby can settle",
        "put the {room} light {state} for the dog",
        "brightness {brightness} percent in the {room} please",
    ],
    "set_alarm": [
        "wake me at {time} for {label} because I can't be late",
        "alarm for {time} {repeat_daily+}, I start the new job soon",
        "set an alarm at {time} {repeat_daily-} for the early flight",
        "I need to be up at {time} for {label}",
        "ring at {time} so I make the train",
        "{time} wake-up please, labelled {label}",
        "alarm at {time} called {label} {repeat_daily+}",
        "rouse me at {time} as I've got an exam",
        "make my phone go off at {time} for {label} otherwise I'll sleep through",
        "{time} alarm",
        "get me out of bed at {time} {repeat_daily+}",
        "set a {label} alarm, {time}, {repeat_daily-}",
        "I have {label} at dawn, alarm at {time}",
        "alarm at {time} please, my body clock is a mess",
    ],
    "call_contact": [
        "phone {contact} {speaker+} because I'm cooking",
        "need to chat to {contact} about dinner plans, phone them for me",
        "give {contact} a bell",
        "call {contact} {speaker-}, it's private",
        "get {contact} on the phone {speaker+} so everyone can hear",
        "dial {contact} while I'm parked up",
        "put me through to {contact} on the phone",
        "call {contact} please, {speaker+}",
        "try {contact} on the phone, they might be at work",
        "call {contact} back since I missed them earlier",
        "voice call to {contact}",
        "could you phone {contact} {speaker-}? I'm in the office",
        "hands covered in flour, so dial {contact} {speaker+} and I'll shout",
        "I'd like a word with {contact} over the phone",
    ],
    "send_email": [
        "email {to} with the subject line {subject}, body {body}",
        "draft and send an email to {to} about {subject} before the end of the day",
        "send a mail to {to} headed {subject}: {body}",
        "can you email {to}? subject {subject}, and the body is {body}",
        "fire an email off to {to} saying {body}",
        "over email, tell {to} {body}",
        "email {to} re {subject} since they asked this morning",
        "{to} needs an email titled {subject} by lunchtime, please sort it",
        "drop {to} an email about {subject} for me while I'm in the meeting",
        "write to {to} by email with the subject {subject} as soon as you can",
        "I owe {to} an email on {subject}, send it now please",
        "mail {to} under the subject {subject} with the text {body}",
        "send an email to {to} titled {subject} because they're waiting on it",
        "compose a message to {to} with {subject} as the subject and send it",
    ],
    "book_restaurant": [
        "get us a table at {restaurant} for {party_size} at {time} as it's my mum's birthday",
        "book {restaurant} for {date} at {time}, there'll be {party_size} of us",
        "reserve a table for {party_size} at {restaurant} on {date} before it fills up",
        "{party_size} of us want to eat at {restaurant} on {date}",
        "can I get a booking at {restaurant} for {time}",
        "table at {restaurant}, {date}, {party_size} people, window seat if possible",
        "we fancy {restaurant} at {time}, table for {party_size} please",
        "book me into {restaurant} on {date} for an anniversary dinner",
        "make a booking at {restaurant} for {party_size} at {time} since we're all hungry",
        "is there a table at {restaurant} for {party_size} on {date}",
        "lunch booking at {restaurant} for {time}",
        "{restaurant}, {party_size} guests, {time} - can you book it",
        "reserve {restaurant} for {party_size} at {time} so we're not queueing",
        "sort a table at {restaurant} on {date} at {time}",
    ],
    "book_ride": [
        "get me a cab to {destination} because it's pouring down",
        "order a {ride_type} ride from {pickup} to {destination} as I've got loads of bags",
        "I need a lift to {destination} in the next few minutes",
        "can a car pick me up at {pickup} and take me to {destination}",
        "taxi to {destination} please, I'm running late",
        "{ride_type} ride to {destination}",
        "book a {ride_type} car from {pickup} since the buses have stopped",
        "send a taxi round to {pickup} for me",
        "I'm at {pickup}, need a ride to {destination} before the show starts",
        "a {ride_type} taxi to {destination} would be ideal",
        "cab please, {pickup} to {destination}",
        "get me to {destination} from {pickup}, I've had a few drinks",
        "arrange a {ride_type} lift to {destination}",
        "could you sort a car to {destination}? my feet are killing me",
    ],
    "get_stock_price": [
        "how is {symbol} doing today, I'm thinking of selling",
        "price check on {symbol} before the market closes",
        "what's one share of {symbol} worth right now, roughly",
        "current share price of {symbol} please",
        "look up {symbol} for me, I own a few shares",
        "{symbol} shares, where are they at today",
        "how much are {symbol} shares at the moment",
        "tell me what {symbol} is trading at so I can decide",
        "give me the latest quote for {symbol}",
        "check {symbol} because my brother keeps bragging about it",
        "is {symbol} up or down right now",
        "{symbol} price, quickly, before my meeting",
        "how's {symbol} holding up this morning",
        "what's the ticker {symbol} sitting at",
    ],
    "get_news": [
        "what's new in {topic} today, I've been offline all week",
        "give me {count} headlines on {topic} for my commute",
        "news about {topic} please",
        "I want to catch up on {topic} before my meeting",
        "read me the top {count} {topic} stories while I make breakfast",
        "what are the {topic} pages leading with this morning",
        "anything big happening in {topic} that I should know about",
        "{count} quick {topic} headlines since I've only got a minute",
        "what's in the news on {topic}",
        "keep me posted on {topic} with {count} stories",
        "show me {topic} news, just {count} so it's not overwhelming",
        "has anything happened in {topic} lately",
        "round up the {topic} stories from the past day",
        "summarise today's {topic} news for me",
    ],
    "calculate_tip": [
        "what's {tip_percent} percent on {bill_amount} because I'm awful at sums",
        "the meal was {bill_amount}, how much should I leave the server",
        "tip on {bill_amount} at {tip_percent}% so we can split it",
        "work out {tip_percent} percent of a {bill_amount} bill before the waiter comes back",
        "{bill_amount} bill, what tip is fair here",
        "how much is {tip_percent} percent of {bill_amount} as a tip",
        "we owe {bill_amount}, add {tip_percent} percent for the staff",
        "tip for a {bill_amount} taxi fare",
        "{tip_percent} per cent tip on {bill_amount} please",
        "I want to tip {tip_percent} percent, the total's {bill_amount}",
        "calculate gratuity: {bill_amount} at {tip_percent} percent",
        "the bill says {bill_amount}, what's the tip if the service was great",
        "what should we leave on {bill_amount}? the service was lovely",
        "tipping on {bill_amount}?",
    ],
    "find_recipe": [
        "I've got {max_minutes} minutes to make {dish} before the kids get home",
        "find a {vegetarian+} {dish} recipe for my sister who's visiting",
        "how do I cook {dish} in {max_minutes} minutes or less",
        "recipe for {dish}, {vegetarian-}, for a dinner party",
        "show me a {dish} recipe because I've got all the ingredients",
        "what's an easy way to make {dish}",
        "quick {vegetarian+} {dish}, nothing fancy",
        "{dish} recipe that takes {max_minutes} minutes tops",
        "look up how to make {dish} {vegetarian+} since we're off meat this month",
        "I want to attempt {dish} tonight, find me a recipe",
        "hunt down a recipe for {dish}",
        "any {dish} recipes? I've only got {max_minutes} minutes",
        "{dish} for dinner, {vegetarian+}, can you find a recipe",
        "I'm craving {dish}, how do I make it at home",
    ],
    "track_package": [
        "where's {tracking_number} got to, it should've come yesterday",
        "the birthday present is coming as {tracking_number}, any sign of it",
        "has parcel {tracking_number} left the depot",
        "status update on {tracking_number} as I'm going out later",
        "any news on delivery {tracking_number}",
        "check {tracking_number}, I need to know if I should stay home",
        "{tracking_number} hasn't shown up, where's it stuck",
        "is {tracking_number} arriving today",
        "the courier gave me {tracking_number}, where is it now",
        "look up shipment {tracking_number} because it's been a week",
        "whereabouts is my parcel, number {tracking_number}",
        "can I see where {tracking_number} is on its journey",
        "my order {tracking_number} still hasn't turned up, can you check",
        "{tracking_number} - is it out for delivery yet",
    ],
    "set_volume": [
        "turn the {device} to {level} because the neighbours are complaining",
        "{device} volume {level} please, I'm on a call",
        "set volume {level} on the {device} while the baby sleeps",
        "could you put the {device} at {level}",
        "{level} on the volume, please",
        "bring the {device} volume down to {level} so I can think",
        "boost the {device} to {level} as I can't hear the film",
        "{level} is plenty for the {device}, set it there",
        "I want the volume at {level}",
        "set the sound on the {device} to {level} before the guests arrive",
        "{device} to {level}, it's way too loud",
        "tweak the volume to {level} on the {device}",
        "the {device} should be on {level} for the meeting",
        "volume {level} thanks",
    ],
    "search_flights": [
        "find flights from {origin} to {destination} on {date} for a family wedding",
        "any cheap fares from {origin} to {destination} as I'm on a budget",
        "I need {passengers} seats to {destination} on {date}, what's out there",
        "flying {origin} to {destination}, what are my options",
        "look for flights to {destination} leaving {date}",
        "are there planes from {origin} to {destination} on {date} with space for {passengers}",
        "check fares to {destination} for {passengers} people because we're planning a holiday",
        "get me flight options {origin} to {destination}",
        "what can I fly on {date} to {destination} from {origin}",
        "{passengers} adults, {origin} to {destination}, {date}",
        "search for a flight out of {origin} on {date} so I can make the conference",
        "flights to {destination} please, I need to get there fast",
        "is it possible to fly {origin} to {destination} on {date}",
        "hunt for flights to {destination} for {passengers} of us",
    ],
    "book_hotel": [
        "book me a hotel in {city} from {check_in} for {nights} nights for a work trip",
        "there's a gig in {city}, so sort {guests} of us somewhere to stay the night",
        "find somewhere to sleep in {city} on {check_in}",
        "hotel room in {city}, {nights} nights, {guests} guests, nothing too pricey",
        "reserve {nights} nights in {city} starting {check_in}",
        "we'll be in {city} for {nights} nights, can you sort a hotel",
        "get {guests} of us a room in {city} from {check_in}",
        "any hotels in {city} with space for {guests}",
        "I'm visiting {city} from {check_in}, book me somewhere to stay",
        "book a double in {city} for {nights} nights because my partner's coming too",
        "accommodation for {guests} in {city} please",
        "find me a hotel in {city} for {nights} nights near the centre",
        "{city} hotel, arriving {check_in}",
        "lodging in {city} for {nights} nights while the house is being painted",
    ],
    "define_word": [
        "what does {word} mean, I saw it in a book",
        "define {word} for me please",
        "meaning of {word}? my kid asked and I don't know",
        "explain the word {word} in simple terms",
        "give me a plain definition of {word} without the jargon",
        "look up {word} because I keep seeing it",
        "is {word} a real word, and what does it mean",
        "{word} - what on earth does that mean",
        "can you tell me what {word} means before I use it in my essay",
        "I don't understand the word {word}",
        "I came across {word} in an article, what's it about",
        "what is the meaning of {word} exactly",
        "quick definition of {word} please, it came up in a meeting",
        "{word}, in plain English please",
    ],
    "log_workout": [
        "I did {minutes} minutes of {activity} this morning, please log it",
        "record a {activity} session, {minutes} minutes, {calories} calories burned",
        "log {activity} for {minutes} minutes because I want to keep my streak",
        "just finished {activity}, {minutes} minutes",
        "add {minutes} minutes of {activity} to my log",
        "I burnt {calories} calories doing {activity}, write it down",
        "{activity} today for {minutes} mins, {calories} cals",
        "save my workout: {activity}, {minutes} minutes, felt great",
        "put {activity} in my fitness log, it took {minutes} minutes",
        "log a {minutes} minute {activity} session",
        "mark down {activity} with {calories} calories so my weekly total is right",
        "{minutes} minutes of {activity} done, record it",
        "track {activity}: {minutes} minutes and {calories} calories",
        "I went for {activity} after work, {minutes} minutes of it",
    ],
    "create_note": [
        "make a note called {title} with {content} in it",
        "write this down under {title}: {content}",
        "new note for my files: {content}",
        "save a note titled {title} so I don't lose it",
        "note to self - {content}",
        "open a note titled {title} because I'll need it later",
        "start a note named {title} for my ideas",
        "jot down {content} in a note called {title}",
        "put {content} in a note for later",
        "create a {title} note that says {content}",
        "add a note with the title {title} and the text {content}",
        "I need a note called {title} to keep my packing list in",
        "can you keep a note titled {title}? It's for the meeting tomorrow",
        "memo to myself: {content}",
    ],
    "get_time": [
        "what time is it in {location} right now, I need to call my cousin",
        "is it night yet in {location}",
        "current local time in {location} please",
        "time in {location}? my sister just landed there",
        "check the time in {location} before I ring the office",
        "how late is it in {location} at the moment",
        "what does the clock say in {location}",
        "local time for {location} so I can plan the call",
        "is it too early to phone {location}",
        "tell me the time over in {location} so I don't wake anyone",
        "what hour is it in {location} now",
        "time zone check, {location}",
        "is it morning in {location} yet",
        "I'm messaging someone in {location}, what time is it for them",
    ],
    "transfer_money": [
        "send {recipient} {amount} {currency} for the concert tickets",
        "pay {recipient} {amount} because they covered dinner",
        "transfer {amount} to {recipient} before the end of the month",
        "I owe {recipient} {amount} {currency}, settle it please",
        "give {recipient} {amount}",
        "shift {amount} {currency} across to {recipient}'s account today",
        "move {amount} over to {recipient} for rent",
        "can you send {amount} to {recipient} as a birthday gift",
        "{recipient} lent me {amount}, pay them back",
        "{recipient} is owed {amount} {currency} for groceries, pay them",
        "bank transfer of {amount} {currency} to {recipient}",
        "send {amount} in {currency} to {recipient} so they can book the flights",
        "{amount} for {recipient}, in {currency}",
        "reimburse {recipient} {amount} for the taxi",
    ],
}

_GREETINGS_7: list[str] = [
    'hiya mate, ', 'morning sunshine, ', 'afternoon, ', 'evening all, ',
    'right, quick one, ', "hey, it's me, ", 'so listen, ', 'quick thing, ',
    'hey there helper, ', 'good day, ', 'top of the morning, ', 'alright love, ',
    "I'm cooking dinner and ", "I'm on the train so ", "while I'm thinking of it, ",
    'sorry to bother you, ', 'hey, random one, ', "ok here's one, ",
    'before I head out, ', 'hello sunshine, ', "I'm just leaving work and ",
    'bit of a weird one, ', 'okay next, ', 'hey, so ', 'um hello, ', 'erm, ', 'ah, ',
    'hey boss man, ', 'greetings friend, ', 'hi hi hi, ', 'oh hi, ',
    'hello hello hello, ', 'sorry, me again, ', 'hey, quick favour, ', 'ok, so, ',
    'right, listen, ', "I've got my hands full, ", 'the kids are yelling so ',
    'back again, ', 'howdy mate, ', 'evening friend, ', "hi, hope you're well, ",
    "it's late but ", 'apologies, ', 'yep, ', 'ok cool, ', 'hey, got a sec? ',
    'morning all, ', "I'm in the car and ", 'righto, ', 'oi mate, ',
    'hello again friend, ',
]

_LEADS_7: list[str] = [
    "I'd need you to ", 'mind if I ask you to ', 'can you do me a favour and ',
    'would you be a gem and ', "I'd like you to please ", "it'd help me if you could ",
    "I'm hoping you can ", 'please would you ', 'can we ', 'could you just ',
    'do you think you could ', "I'd be thankful if you'd ", 'I really need you to ',
    'I just need you to ', 'do us a favour and ', 'will you ', "won't you ",
    'can you quickly ', 'would you quickly ', "I'm going to need you to ",
    "I'll need you to ", 'it would help to ', 'I was going to ask you to ',
    "let's go ahead and ", "I'd quite like to ", 'would you go ahead and ',
    "let's just ", 'be kind and ', 'be a love and ', 'be a champ and ',
    'be a legend and ', "I'd love to ", "I'd really like to ", 'may I ask you to ',
    'can you help me ', 'could you help me ', 'mind if we ', 'how about we ',
    'hoping you can ', 'first up, ', "if it's easy, ", 'could you be a darling and ',
    "I'd be ever so grateful if you'd ", 'would you mind helping me ',
    "I'd appreciate you helping me ", "if you wouldn't mind, ", "if it's no bother, ",
    "ideally you'd ", "I'd rather you ", 'please, if you will, ', "I'm asking nicely, ",
    "you'd be a hero to ",
]

_ENDS_7: list[str] = [
    ' before I forget it', " so I don't miss it", " because I'm busy later",
    " because I'm flat out today", " while I'm thinking about it", " since I'm driving",
    " since I'm on the bus", " I'm on the bus", " I'm in the car", " I'm at work",
    " I'm cooking right now", ", I'm in a rush", ". I'm in a rush today",
    '. Much appreciated', ' thx mate', ' ta mate', ' nice one', '. Nice one',
    ' - urgent', " - it's urgent", ". It's urgent", ". It's pretty important",
    ', it matters', ' this is important', ' no pressure', ', no pressure though',
    ' - no pressure', '. No worries if not', ', no worries if not', ' so I can relax',
    " so I'm not late", " so that's sorted", " and I'll sort the rest",
    " and then I'm done", " and that's everything", ". That's everything",
    ". That's all for now", " that's it for now", ", that's the lot",
    '. That should do it', ' that should do it', ' because my hands are full',
    ' as my hands are full', '. My hands are full', " while I'm out",
    ' while I finish up here', ' before I head out', ' before I leave the house',
    ' before the meeting', ' before I lose track', ' in case I forget',
    " otherwise I'll forget", " otherwise it won't happen", ", otherwise I'm stuffed",
    ' because I always forget', ' because my memory is terrible', " - my memory's shot",
    '. My brain is fried today', " I'm so tired", '. Long day', ', long day here',
    " it's been a long day", ' sorry for the bother', '. Sorry to be a pain',
    ', sorry to nag', ' thanks in advance mate', " you're a lifesaver",
    ". You're a lifesaver", ', lifesaver', ' you legend', '. Legend', '. Ta very much',
    ' much obliged friend', " if you're not busy", " if it's not a hassle",
    ', no hassle', ' no big deal', '. No big deal if not', " I'd be grateful",
    ". I'd be really grateful", ' would be amazing', ', would be brilliant',
    ' - would be a big help', '. That would help heaps', " that'd be handy",
    ", that's all I need", " that's all I need", '. Nothing more', ' and nothing else',
    ' alright?', ', alright?', ' yeah?', ' got that?', ', yep', ' please mate',
    ' please love', ', please mate', ' pretty please with sugar on top',
    '. Quick as you like', ' quick smart', ', quick smart', ' in your own time',
    ', in your own time', ' whenever suits you', ' at your earliest convenience',
    ' without delay', ' this minute', ', right this minute', '. Need it now',
    ' need it now', ' kind of urgently', '. Kinda urgent', " I'm running late",
    ". I'm running late", ', running late here', " I'm in the middle of something",
    ". I'm juggling a lot", " I've got my hands full", " because I'm swamped",
    ', swamped today', '. Swamped at work', ' the kids are going wild',
    '. The kids are screaming', " I'm just about to go out", ', heading out now',
    '. Heading out the door', " I'm jumping in the shower in a sec",
    ". I'm walking the dog", ' while I walk the dog', " I'm at the shops",
    '. At the supermarket now', ' on my way home', '. On my way home now',
    ' because my phone is nearly dead', ". Battery's low", ' thanks a million',
    ', thanks a million', ' ta ever so', ' ever so grateful', ', bless ya',
    " you're a gem", ", you're a gem", ' big help', ' saves me a job',
    ', saves me a job', ' saves me some hassle', ' one less thing to think about',
    '. One less thing to worry about', ' so I can stop worrying', ' - thanks again pal',
    '. Speak soon', ' speak soon', '. Catch you later', ' laters', ', laters',
    ' cheerio', '. Bye for now', " that's me done", ". That's me sorted",
    '. Let me know how it goes', ' - keep it simple', '. Keep it simple',
    ' nothing fancy', ', nothing fancy', ' as per usual', ' if that makes sense',
    '. Hope that makes sense', ' does that make sense?', ' you know what I mean',
    ' ok thanks bye', '. Okay bye', ' all good?', ', all good', ' you star', ' my dude',
    ' ta muchly mate', ' thx bud', ' ty so much', ' thanks heaps mate', ' thanks team',
]


def _widen(parts: tuple, greetings: list, leads: list, ends: list) -> tuple:
    """Openings and closings of one variety: those of the one before plus its own."""
    return parts[0] + greetings, parts[1] + leads, parts[2] + ends, parts[3] + ends


# Openings and closings drawn from variety 3 on (greetings, leads, closings, and the
# closings that may follow a first one), by variety.
_WIDE_PARTS = {3: _widen((_GREETINGS + _GREETINGS_MORE, _LEADS + _LEADS_MORE, _ENDS + _ENDS_MORE, []),
                         _GREETINGS_3, _LEADS_3, _ENDS_3)}
_WIDE_PARTS[4] = _WIDE_PARTS[5] = _widen(_WIDE_PARTS[3], _GREETINGS_4, _LEADS_4, _ENDS_4)
_WIDE_PARTS[6] = _widen(_WIDE_PARTS[4], _GREETINGS_6, _LEADS_6, _ENDS_6)
_WIDE_PARTS[7] = _widen(_WIDE_PARTS[6], _GREETINGS_7, _LEADS_7, _ENDS_7)


def _heldout_template(i: int) -> bool:
    return i % 4 == 3


def _further_templates(fam_name: str, variety: int) -> list:
    """Training-only phrasings of a tool beyond its own list (variety 2 and up; those
    of variety 6 and 7 join from their variety on)."""
    out = EXTRA_TEMPLATES[fam_name] + MORE_TEMPLATES[fam_name]
    if variety >= 6:
        out = out + SYNONYM_TEMPLATES[fam_name]
    if variety >= 7:
        out = out + CONTEXT_TEMPLATES[fam_name]
    return out


def _words(texts) -> set:
    return {w for t in texts for w in re.findall(r"[a-z']+", t.lower())}


def held_only_words() -> set:
    """Words that held-out openings and closings use and the original ones do not."""
    return _words(HELD_OPENINGS + HELD_CLOSINGS) - _words(OPENINGS + CLOSINGS + _GREETINGS + _LEADS + _ENDS)


@functools.cache
def _phrasing_words(variety: int = 0) -> list:
    """Words of the training phrasings of a variety, less words of thanks and words
    that only a held-out opening or closing uses."""
    texts = [t for fam in FAMILIES for i, t in enumerate(fam.templates) if not _heldout_template(i)]
    texts += [t for fam in FAMILIES for t in _further_templates(fam.name, variety)]
    texts = [re.sub(r"\{\w+[+-]?\}", " ", t) for t in texts]
    drop = held_only_words() | {"please", "thanks", "thank", "pls", "plz"}
    return sorted(w for w in _words(texts) - drop if w.strip("'"))


@functools.cache
def _heldout_values() -> frozenset:
    return frozenset(v.lower() for vs in POOLS.values() for v in _split_pool(vs, "heldout"))


def _heldout_combo(names) -> bool:
    key = ",".join(sorted(names)).encode()
    return zlib.crc32(key) % 6 == 0


def camel(snake: str) -> str:
    parts = snake.split("_")
    return parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:])


def kebab(snake: str) -> str:
    return snake.replace("_", "-")


def pascal(snake: str) -> str:
    return "".join(p[:1].upper() + p[1:] for p in snake.split("_"))


@dataclass
class Example:
    query: str
    tools_json: str
    target: str           # compact JSON call with the snake-case tool name
    tool: str             # snake-case name of the called tool
    tool_names: list      # snake-case names of all tools offered, in order
    descriptions: list    # description of every tool offered, in order
    new_template: bool = False


class Generator:
    def __init__(self, seed: int = 0, split: str = "train", max_tools: int = 4, synthetic: float = 0.5,
                 variety: int = 0):
        assert split in ("train", "heldout")
        # wider phrasings and values, training only
        self.variety = variety if split == "train" else 0
        self.rng = random.Random(seed * 1000003 + (17 if split == "heldout" else 0))
        self.split = split
        self.max_tools = max_tools
        self.pools = {k: _split_pool(v, split) for k, v in POOLS.items()}
        # share of training values that are made up rather than taken from the pools
        self.synthetic = synthetic
        self._bag = sorted({w for k, v in self.pools.items() if k not in ("domain", "unit_pair")
                            for x in v for w in x.split() if w.isalpha()})

    # ---- values
    def _phrase_text(self, src: str) -> str:
        """A made-up value partly built from the words of the training phrasings."""
        r = self.rng
        bag = _phrasing_words(self.variety)
        lengths = [2, 2, 3, 3, 4, 4, 5, 6] if self.variety >= 8 else [1, 2, 2, 3, 3, 4, 5, 6]
        n = 1 if src == "word" else r.choice(lengths)
        while True:
            words = []
            for _ in range(n):
                k = r.random()
                words.append(r.choice(bag) if k < 0.6 else r.choice(self._bag) if k < 0.85 else self._word())
            v = " ".join(words)
            if v.lower() not in _heldout_values():
                return v

    def _word(self) -> str:
        r = self.rng
        k = r.random()
        if k < 0.45:
            w = "".join(r.choice(_ONSETS) + r.choice(_VOWELS) for _ in range(r.randint(1, 3)))
            if r.random() < 0.4:
                w += r.choice(_CODAS)
            return w
        return r.choice(self._bag)

    def _letters(self) -> str:
        """A made-up word of random letters in any case, now and then with digits."""
        r = self.rng
        w = "".join(r.choices(_LETTERS, _LETTER_W, k=r.randint(2, 9)))
        k = r.random()
        if k < 0.3:
            w = w[:1].upper() + w[1:]
        elif k < 0.4:
            w = w.upper()
        if r.random() < 0.08:
            w += str(r.randint(0, 99))
        return w

    def _varied_text(self, src: str) -> str:
        """Made-up values of the wider training data: random letters, codes, or a value of another pool."""
        r = self.rng
        if src in ("currency", "symbol"):
            size = 3 if src == "currency" else r.randint(2, 5)
            return "".join(r.choice(string.ascii_uppercase) for _ in range(size))
        k = r.random()
        if k < 0.25:
            other = r.choice([n for n in self.pools if n not in ("domain", "unit_pair", "airline_city")])
            return r.choice(self.pools[other])
        n = r.choice([1, 1, 2, 2, 3, 4, 5]) if src not in ("person", "city", "restaurant") else r.choice([1, 1, 2, 3])
        words = [self._letters() if r.random() < 0.6 else self._word() for _ in range(n)]
        if src in ("person", "city", "restaurant", "language") and r.random() < 0.7:
            words = [w[:1].upper() + w[1:] for w in words]
        return " ".join(words)

    def _synthetic_text(self, src: str) -> str:
        """A made-up value (invented or recombined words) that has to be copied from the request."""
        r = self.rng
        share = 0.7 if self.variety >= 8 else 0.5
        if self.variety >= 5 and src not in ("person", "city", "restaurant") and r.random() < share:
            return self._phrase_text(src)
        if self.variety and r.random() < 0.6:
            return self._varied_text(src)
        n = r.choice([1, 1, 2, 2, 3, 4]) if src not in ("person", "city", "restaurant") else r.choice([1, 1, 2])
        words = [self._word() for _ in range(n)]
        if src in ("person", "city", "restaurant", "note_title") or r.random() < 0.2:
            words = [w[:1].upper() + w[1:] for w in words]
        if r.random() < 0.1:
            words.append(str(r.randint(1, 999)))
        return " ".join(words)

    def _time(self) -> str:
        r = self.rng
        k = r.random()
        h = r.randint(1, 12)
        if k < 0.35:
            return f"{h}{r.choice(['pm', 'am'])}"
        if k < 0.6:
            return f"{h}:{r.choice(['00', '15', '30', '45', '05', '20', '40', '50'])} {r.choice(['am', 'pm'])}"
        if k < 0.85:
            return f"{r.randint(0, 23):02d}:{r.choice(['00', '15', '30', '45', '10'])}"
        return r.choice(["noon", "midnight", "7 in the morning", "6 in the evening"])

    def _date(self) -> str:
        r = self.rng
        k = r.random()
        if k < 0.25:
            return r.choice(["today", "tomorrow", "tonight", "this weekend"])
        if k < 0.45:
            return r.choice(["", "next "]) + r.choice(DAYS)
        if k < 0.75:
            return f"{r.choice(MONTHS)} {r.randint(1, 28)}"
        return f"20{r.randint(24, 27)}-{r.randint(1, 12):02d}-{r.randint(1, 28):02d}"

    def _number(self, lo: int, hi: int, decimal: bool):
        r = self.rng
        if decimal and r.random() < 0.5:
            v = round(r.uniform(lo, hi), r.choice([1, 2]))
            return v, repr(v)
        v = r.randint(lo, hi)
        return v, str(v)

    def _email(self) -> str:
        r = self.rng
        name = r.choice([p for p in self.pools["person"] if " " not in p and p.isalpha()]).lower()
        return f"{name}{r.choice(['', '.work', '_' + str(r.randint(1, 99))])}@{r.choice(POOLS['domain'])}"

    def _tracking(self) -> str:
        r = self.rng
        letters = "ABCDEFGHJKLMNPQRSTUVWXYZ"
        head = "".join(r.choice(letters) for _ in range(r.randint(1, 2)))
        return head + "".join(str(r.randint(0, 9)) for _ in range(r.randint(6, 10)))

    def _value(self, p: Param, ctx: dict):
        """Returns (json value, text in the request)."""
        r = self.rng
        if p.kind == "enum":
            v = r.choice(p.enum)
            return v, v
        if p.kind == "time":
            v = self._time()
            return v, v
        if p.kind == "date":
            v = self._date()
            return v, v
        if p.kind in ("integer", "number"):
            lo, hi = (int(x) for x in p.source.split("-"))
            if self.split == "train" and r.random() < self.synthetic:
                # any number of 1 to 6 digits: digits are copied, not recalled
                lo, hi = 0, 10 ** r.randint(1, 6) - 1
            return self._number(lo, hi, p.kind == "number")
        src = p.source
        if src == "email":
            v = self._email()
        elif src == "tracking":
            v = self._tracking()
        elif src.startswith("unit_pair:"):
            if "unit_pair" not in ctx and self.variety and r.random() < 0.3:
                ctx["unit_pair"] = [self._varied_text("unit"), self._varied_text("unit")]
            if "unit_pair" not in ctx:
                ctx["unit_pair"] = r.choice(self.pools["unit_pair"]).split("|")
            v = ctx["unit_pair"][int(src.split(":")[1])]
        elif self.split == "train" and src not in ("currency", "language", "symbol") and r.random() < self.synthetic:
            v = self._synthetic_text(src)
        elif self.variety and src in ("currency", "language", "symbol") and r.random() < self.synthetic:
            v = self._varied_text(src)
        else:
            pool = self.pools[src]
            used = ctx.setdefault("used", set())
            choices = [x for x in pool if x not in used] or pool
            v = r.choice(choices)
            used.add(v)
        return v, v

    def _form_template(self, fam: Family, param_style: str) -> str:
        """A request written as an intent and then parameter names with their values, in any order."""
        r = self.rng
        intent = r.choice([fam.name.replace("_", " "), fam.desc[:1].lower() + fam.desc[1:], fam.desc,
                           camel(fam.name)])
        params = [p for p in fam.params if r.random() < 0.6] or [r.choice(fam.params)]
        r.shuffle(params)
        parts = []
        for p in params:
            key = r.choice([p.name.replace("_", " "), camel(p.name) if param_style == "camel" else p.name])
            sign = r.choice("+-") if p.kind == "boolean" else ""
            parts.append(key + r.choice(_FORM_SEP) + "{" + p.name + sign + "}")
        text = intent
        for i, part in enumerate(parts):
            text += (r.choice([" ", ": ", " with ", ", "]) if i == 0 else r.choice(_FORM_JOIN)) + part
        return text

    # ---- tools text
    def _tool_object(self, fam: Family, style: str, param_style: str) -> dict:
        r = self.rng
        props = {}
        for p in fam.params:
            pname = camel(p.name) if param_style == "camel" else p.name
            if p.kind in ("string", "time", "date"):
                d = {"type": "string"}
            elif p.kind == "enum":
                d = {"type": "string", "enum": list(p.enum)}
            else:
                d = {"type": p.kind}
            if r.random() < 0.05:
                d["description"] = p.desc or p.name.replace("_", " ").capitalize()
            props[pname] = d
        written = {"snake": fam.name, "camel": camel(fam.name), "kebab": kebab(fam.name),
                   "pascal": pascal(fam.name)}[style]
        params = {"type": "object", "properties": props}
        if r.random() < 0.3:
            first = fam.params[0].name
            params["required"] = [camel(first) if param_style == "camel" else first]
        obj = {"name": written, "description": fam.desc, "parameters": params}
        if r.random() < 0.3:
            obj = {"type": "function", "function": obj}
        return obj

    def _pick_tools(self, n: int) -> list[Family]:
        r = self.rng
        for _ in range(200):
            fams = r.sample(FAMILIES, n)
            if n < 2 or _heldout_combo([f.name for f in fams]) == (self.split == "heldout"):
                return fams
        raise RuntimeError("no tool combination found")

    def example(self) -> Example:
        r = self.rng
        n = min(r.choice([1, 1, 2, 2, 3, 4]), self.max_tools)
        fams = self._pick_tools(n)
        fam = fams[0]
        r.shuffle(fams)
        # phrasing
        idx = [i for i in range(len(fam.templates))]
        new_template = self.split == "heldout" and r.random() < 0.5
        if new_template:
            choices = [i for i in idx if _heldout_template(i)]
        else:
            choices = [i for i in idx if not _heldout_template(i)]
        template = fam.templates[r.choice(choices)]
        if self.variety >= 4:
            if r.random() < (0.7 if self.variety >= 6 else 0.6):
                template = r.choice(_further_templates(fam.name, self.variety))
        elif self.variety >= 2 and r.random() < 0.5:
            template = r.choice(EXTRA_TEMPLATES[fam.name])
        if new_template:
            opening = r.choice(HELD_OPENINGS + OPENINGS[:3])
            closing = r.choice(HELD_CLOSINGS + CLOSINGS[:3])
        else:
            opening = r.choice(OPENINGS)
            closing = r.choice(CLOSINGS)
        if self.variety >= 3 and r.random() < 0.85:
            greetings, leads, ends, second_ends = _WIDE_PARTS[min(self.variety, max(_WIDE_PARTS))]
            opening = r.choice(greetings) + r.choice(leads)
            closing = r.choice(ends)
            if r.random() < 0.2:
                closing += r.choice(second_ends)
        elif self.variety >= 2 and r.random() < 0.75:
            opening = r.choice(_GREETINGS + _GREETINGS_MORE) + r.choice(_LEADS + _LEADS_MORE)
            closing = r.choice(_ENDS + _ENDS_MORE)
        elif self.variety == 1 and r.random() < 0.7:
            opening = r.choice(_GREETINGS) + r.choice(_LEADS)
            closing = r.choice(_ENDS)
        param_style = "camel" if r.random() < 0.25 else "snake"
        form = bool(self.variety) and r.random() < 0.25
        if form:
            template = self._form_template(fam, param_style)
        ctx: dict = {}
        args = {}
        text = template

        def fill(m):
            slot = m.group(1)
            sign = m.group(2)
            p = next(p for p in fam.params if p.name == slot)
            key = camel(p.name) if param_style == "camel" else p.name
            if p.kind == "boolean":
                val = sign == "+"
                args[key] = val
                words = (p.true_words if val else p.false_words)
                if form and r.random() < 0.3:
                    words = ("yes", "true") if val else ("no", "false")
                return r.choice(words)
            v, shown = self._value(p, ctx)
            args[key] = v
            return shown

        text = re.sub(r"\{(\w+)([+-]?)\}", fill, text)
        # key order follows the tool's parameter order
        order = [camel(p.name) if param_style == "camel" else p.name for p in fam.params]
        args = {k: args[k] for k in order if k in args}
        query = opening + text + closing
        if r.random() < 0.3:
            # A capital on a copied value would make the call differ from the request; the
            # original training streams (variety 0 and 1) keep that quirk so that earlier runs
            # can be rebuilt draw for draw.
            starts_with_value = opening == "" and template.startswith("{")
            if not (starts_with_value and (self.split == "heldout" or self.variety >= 2)):
                query = query[:1].upper() + query[1:]
        if r.random() < 0.25:
            query += r.choice(["?", ".", "!"])
        styles = ["snake", "camel", "kebab", "pascal"]
        objs = [self._tool_object(f, r.choice(styles), param_style if f is fam else
                                  ("camel" if r.random() < 0.25 else "snake")) for f in fams]
        if r.random() < 0.5:
            tools_json = json.dumps(objs)
        else:
            tools_json = json.dumps(objs, separators=(",", ":"))
        target = json.dumps({"name": fam.name, "arguments": args}, separators=(",", ":"), ensure_ascii=False)
        return Example(query=query, tools_json=tools_json, target=target, tool=fam.name,
                       tool_names=[f.name for f in fams], descriptions=[f.desc for f in fams],
                       new_template=new_template)

    def examples(self, count: int) -> list[Example]:
        return [self.example() for _ in range(count)]


def retrieval_text(fam_name: str) -> str:
    """The text embedded for a tool when ranking tools for a request."""
    return FAMILY_BY_NAME[fam_name].desc


def corpus_texts(seed: int, count: int) -> list[str]:
    """Texts the vocabulary is trained on: requests, engine tools texts, target calls."""
    from .text import engine_tools_text
    g = Generator(seed, "train")
    out = []
    for _ in range(count):
        e = g.example()
        out += [e.query, engine_tools_text(e.tools_json), e.target]
    return out


def tool_object(fam_name: str, style: str = "snake", wrapped: bool = False) -> dict:
    """A tool definition of a family as a caller would write it (all parameters)."""
    fam = FAMILY_BY_NAME[fam_name]
    props = {}
    for p in fam.params:
        if p.kind in ("string", "time", "date"):
            props[p.name] = {"type": "string"}
        elif p.kind == "enum":
            props[p.name] = {"type": "string", "enum": list(p.enum)}
        else:
            props[p.name] = {"type": p.kind}
    written = {"snake": fam.name, "camel": camel(fam.name), "kebab": kebab(fam.name),
               "pascal": pascal(fam.name)}[style]
    obj = {"name": written, "description": fam.desc,
           "parameters": {"type": "object", "properties": props, "required": [fam.params[0].name]}}
    return {"type": "function", "function": obj} if wrapped else obj


DEMO_TOOLS = [("create_reminder", "camel", False), ("get_weather", "snake", False),
              ("set_timer", "kebab", False), ("send_message", "camel", True)]


def demo_tools_json() -> str:
    """The demo tools shipped with the bundled model."""
    return json.dumps([tool_object(n, s, w) for n, s, w in DEMO_TOOLS], indent=2) + "\n"


def all_tools_json() -> str:
    """Every tool family once, for retrieval demos."""
    return json.dumps([tool_object(f.name) for f in FAMILIES], indent=2) + "\n"
