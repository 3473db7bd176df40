// The iCalendar oracle: ical.js, an independent RFC 5545 implementation, judges our iCalendar code.
//
//   node ics_oracle.mjs <ics_peer program> <fixture folder>
//
// 1. Writers: the peer prints what write_event_ics and rewrite_answer_ics make of a table of events
//    and stored texts; ical.js reads each document and every value must be what the event said.
// 2. Reader: for each fixture (*.ics, chosen where our reading rules agree with RFC 5545: escapes,
//    LF and tab folds, quoted colons, DURATION, VALUE=DATE, TZID and floating times taken as wall
//    time) our parse_ics and ical.js, mapped onto the same event model, must give the same events.
//
// Exits non-zero with a message on the first difference.
import ICAL from "ical.js";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const [peer, fixtures] = process.argv.slice(2);
if (!peer || !fixtures) {
  console.error("usage: node ics_oracle.mjs <ics_peer> <fixture folder>");
  process.exit(2);
}
const run = (...args) => JSON.parse(execFileSync(peer, args, { encoding: "utf8", maxBuffer: 64 << 20 }));

const PARTSTAT = { needsAction: "NEEDS-ACTION", accepted: "ACCEPTED", declined: "DECLINED", tentative: "TENTATIVE" };
const ANSWER = { ACCEPTED: "accepted", DECLINED: "declined", TENTATIVE: "tentative" };
// What the writer leaves out of a link or an address (controls) and of a quoted parameter.
const noControls = (s) => s.replace(/[\u0000-\u001f\u007f]/g, "");
const quotedParam = (s) => s.replace(/["\u0000-\u001f\u007f-\u009f]/g, "");
// Whole-second UTC instants in the RFC 3339 form the peer prints.
const iso = (ms) => new Date(ms).toISOString().replace(/\.000Z$/, "Z");
const wallMs = (t) => Date.UTC(t.year, t.month - 1, t.day, t.hour, t.minute, t.second);
const compactUtc = (isoText) => isoText.replace(/[-:]/g, "").replace(/\.\d+Z$/, "Z");
const component = (text) => new ICAL.Component(ICAL.parse(text));
const normalizeAddress = (v) => {
  const s = v.trim().replace(/[A-Z]/g, (c) => c.toLowerCase());
  return s.startsWith("mailto:") ? s.slice(7) : s;
};

function checkLines(text, what) {
  assert.ok(text.endsWith("\r\n"), `${what}: last line ends in CR LF`);
  for (const line of text.slice(0, -2).split("\r\n")) {
    assert.ok(!line.includes("\n") && !line.includes("\r"), `${what}: bare line break in ${JSON.stringify(line)}`);
    assert.ok(Buffer.byteLength(line, "utf8") <= 75, `${what}: line over 75 octets: ${JSON.stringify(line)}`);
  }
}

function checkWritten({ event: e, organizerName, now, text }) {
  const what = `write_event_ics ${e.uid}`;
  checkLines(text, what);
  const cal = component(text);
  assert.equal(cal.name, "vcalendar");
  assert.equal(cal.getFirstPropertyValue("version"), "2.0", what);
  assert.equal(cal.getFirstPropertyValue("prodid"), "-//morquel//Talvenor//EN", what);
  const events = cal.getAllSubcomponents();
  assert.equal(events.length, 1, what);
  const ev = events[0];
  assert.equal(ev.name, "vevent", what);
  const names = ev.getAllProperties().map((p) => p.name);
  const expected = ["uid", "dtstamp", "dtstart", "dtend", "summary"];
  if (e.location !== null) expected.push("location");
  if (e.meetUrl !== null) expected.push("conference");
  if (e.transparent) expected.push("transp");
  if (e.organizer !== null) expected.push("organizer");
  for (let i = 0; i < e.attendees.length; i++) expected.push("attendee");
  assert.deepEqual(names, expected, `${what}: properties`);

  assert.equal(ev.getFirstPropertyValue("uid"), e.uid, `${what}: UID`);
  assert.equal(ev.getFirstProperty("dtstamp").toICALString(), "DTSTAMP:" + compactUtc(now), `${what}: DTSTAMP`);
  assert.equal(ev.getFirstPropertyValue("summary"), e.summary.replace(/\r\n/g, "\n"), `${what}: SUMMARY`);
  for (const [prop, value] of [["dtstart", e.start], ["dtend", e.end]]) {
    const t = ev.getFirstPropertyValue(prop);
    assert.equal(t.isDate, e.allDay, `${what}: ${prop} is a date`);
    if (!e.allDay) assert.equal(t.zone, ICAL.Timezone.utcTimezone, `${what}: ${prop} in UTC`);
    const want = e.allDay ? value.slice(0, 10) : value;
    assert.equal(e.allDay ? t.toString() : iso(wallMs(t)), want, `${what}: ${prop}`);
  }
  if (e.location !== null) assert.equal(ev.getFirstPropertyValue("location"), e.location, `${what}: LOCATION`);
  if (e.meetUrl !== null) {
    const p = ev.getFirstProperty("conference");
    assert.equal(p.type, "uri", `${what}: CONFERENCE type`);
    assert.equal(p.getFirstValue(), noControls(e.meetUrl), `${what}: CONFERENCE`);
    assert.equal(p.getParameter("feature"), "VIDEO");
    assert.equal(p.getParameter("label"), "Morquel Meet");
  }
  if (e.transparent) assert.equal(ev.getFirstPropertyValue("transp"), "TRANSPARENT", `${what}: TRANSP`);
  if (e.organizer !== null) {
    const p = ev.getFirstProperty("organizer");
    assert.equal(p.getFirstValue(), "mailto:" + noControls(e.organizer), `${what}: ORGANIZER`);
    assert.equal(p.getParameter("cn"), organizerName === null ? undefined : quotedParam(organizerName), `${what}: ORGANIZER CN`);
  }
  ev.getAllProperties("attendee").forEach((p, i) => {
    const a = e.attendees[i];
    const at = `${what}: ATTENDEE ${i}`;
    assert.equal(p.getFirstValue(), "mailto:" + noControls(a.address), at);
    assert.equal(p.getParameter("cn"), a.cn === null ? undefined : quotedParam(a.cn), `${at} CN`);
    assert.equal(p.getParameter("role"), "REQ-PARTICIPANT", `${at} ROLE`);
    assert.equal(p.getParameter("partstat"), PARTSTAT[a.partstat], `${at} PARTSTAT`);
    assert.equal(p.getParameter("rsvp"), a.partstat === "needsAction" ? "TRUE" : undefined, `${at} RSVP`);
  });
}

// The rewrite changes only the own attendee's PARTSTAT and RSVP and every DTSTAMP: with those
// taken out, ical.js reads the same calendar before and after.
function checkRewrite({ stored, own, answer, now, text, found }) {
  const what = `rewrite_answer_ics for ${own}`;
  checkLines(text, what);
  const ownOf = (p) => p.name === "attendee" && normalizeAddress(p.getFirstValue()).toLowerCase() === own.toLowerCase();
  const strip = (cal, check) => {
    const visit = (c) => {
      for (const p of c.getAllProperties()) {
        if (p.name === "dtstamp") {
          if (check) assert.equal(p.toICALString(), "DTSTAMP:" + compactUtc(now), `${what}: DTSTAMP`);
          c.removeProperty(p);
        } else if (ownOf(p)) {
          if (check) {
            assert.equal(p.getParameter("partstat"), answer, `${what}: PARTSTAT`);
            assert.equal(p.getParameter("rsvp"), undefined, `${what}: RSVP`);
          }
          p.removeParameter("partstat");
          p.removeParameter("rsvp");
        }
      }
      c.getAllSubcomponents().forEach(visit);
    };
    visit(cal);
    return cal.toJSON();
  };
  const before = component(stored);
  const owners = [];
  const collect = (c) => {
    owners.push(...c.getAllProperties().filter(ownOf));
    c.getAllSubcomponents().forEach(collect);
  };
  collect(before);
  assert.equal(found, owners.length > 0, `${what}: found`);
  assert.deepEqual(strip(component(text), true), strip(before, false), `${what}: the rest unchanged`);
}

// ical.js's reading of a calendar, mapped onto our event model with the rules of RFC 5545 (and the
// model's own choices where the RFC has none: address normalization, the meeting-link pick).
function oracleEvents(text) {
  const cal = component(text);
  return cal.getAllSubcomponents("vevent").map((ev) => {
    const startTime = ev.getFirstPropertyValue("dtstart");
    const start = wallMs(startTime);
    const allDay = startTime.isDate;
    let end;
    if (ev.hasProperty("dtend")) end = wallMs(ev.getFirstPropertyValue("dtend"));
    else if (ev.hasProperty("duration")) end = start + ev.getFirstPropertyValue("duration").toSeconds() * 1000;
    else end = allDay ? start + 86400000 : start;
    const location = ev.getFirstPropertyValue("location") || null;
    const conference = ev.getFirstPropertyValue("conference");
    let meetUrl = null;
    if (typeof conference === "string" && conference.startsWith("https://")) meetUrl = conference;
    else if (location && location.startsWith("https://") && location.includes("meet")) meetUrl = location;
    const organizer = ev.getFirstPropertyValue("organizer");
    const transp = ev.getFirstPropertyValue("transp");
    return {
      uid: ev.getFirstPropertyValue("uid") ?? "",
      summary: ev.getFirstPropertyValue("summary") ?? "",
      start: iso(start),
      end: iso(end),
      allDay,
      location,
      meetUrl,
      organizer: organizer === null ? null : normalizeAddress(organizer),
      attendees: ev.getAllProperties("attendee").map((p) => ({
        address: normalizeAddress(p.getFirstValue()),
        cn: p.getParameter("cn") ?? null,
        partstat: ANSWER[(p.getParameter("partstat") ?? "").toUpperCase()] ?? "needsAction",
      })),
      transparent: typeof transp === "string" && transp.trim().toUpperCase() === "TRANSPARENT",
    };
  });
}

const written = run("write");
for (const c of written.events) checkWritten(c);
for (const c of written.rewrites) checkRewrite(c);

const files = readdirSync(fixtures)
  .filter((f) => f.endsWith(".ics"))
  .sort()
  .map((f) => join(fixtures, f));
assert.ok(files.length > 0, "no fixtures");
const ours = run("read", ...files);
let events = 0;
for (const f of files) {
  const theirs = oracleEvents(readFileSync(f, "utf8"));
  assert.deepEqual(ours[f], theirs, `parse_ics of ${f}`);
  events += theirs.length;
}
console.log(
  `ical.js agrees: ${written.events.length} written events, ${written.rewrites.length} rewrites, ` +
    `${events} events in ${files.length} fixtures`,
);
