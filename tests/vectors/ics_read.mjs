// Reads one iCalendar document from stdin with ical.js and prints, as JSON, what the calendar
// tests check of it: each event's UID, SUMMARY, DTSTAMP, CONFERENCE and attendees, and the
// document as ical.js writes it back.
//
//   node ics_read.mjs < event.ics
import ICAL from 'ical.js';

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const calendar = new ICAL.Component(ICAL.parse(Buffer.concat(chunks).toString('utf8')));
const events = calendar.getAllSubcomponents('vevent').map((e) => ({
  uid: e.getFirstPropertyValue('uid'),
  summary: e.getFirstPropertyValue('summary'),
  dtstamp: String(e.getFirstPropertyValue('dtstamp')),
  conference: e.getFirstPropertyValue('conference') ?? null,
  organizer: e.getFirstPropertyValue('organizer'),
  attendees: e.getAllProperties('attendee').map((a) => ({
    address: a.getFirstValue(),
    cn: a.getParameter('cn') ?? null,
    partstat: a.getParameter('partstat') ?? null,
    rsvp: a.getParameter('rsvp') ?? null,
  })),
}));
process.stdout.write(`${JSON.stringify({ events, text: calendar.toString() })}\n`);
