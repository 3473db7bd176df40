// The emoji the picker offers, in its groups, each with a few Dutch and English search words.

export interface Emoji {
  char: string;
  words: string[];
}

export type EmojiGroup = 'people' | 'nature' | 'food' | 'activity' | 'objects' | 'symbols';

const e = (char: string, words: string) => ({ char, words: words.split(' ') });

export const EMOJI: Record<EmojiGroup, Emoji[]> = {
  people: [
    e('👍', 'duim goed ok thumbs up yes'),
    e('👎', 'duim slecht nee thumbs down no'),
    e('👏', 'klappen applaus clap applause'),
    e('🙏', 'dank alsjeblieft bidden thanks please pray'),
    e('🙌', 'hoera handen hooray hands'),
    e('👀', 'ogen kijken eyes look'),
    e('😀', 'lach blij grin smile happy'),
    e('😄', 'lach blij smile laugh happy'),
    e('😂', 'tranen lachen joy tears laugh'),
    e('🙂', 'glimlach smile slight'),
    e('😉', 'knipoog wink'),
    e('😊', 'blos blij blush happy'),
    e('😍', 'verliefd hart love heart eyes'),
    e('🤔', 'denken hmm think thinking'),
    e('😮', 'verbaasd wow surprised open'),
    e('😅', 'zweet oeps sweat phew'),
    e('😬', 'grimas oei grimace awkward'),
    e('😢', 'huilen verdrietig cry sad'),
    e('😴', 'slapen moe sleep tired'),
    e('🤝', 'handdruk deal afspraak handshake agree'),
    e('💪', 'sterk kracht strong muscle'),
    e('👋', 'zwaaien hallo hoi wave hello hi'),
    e('✋', 'hand stop wacht raised wait'),
    e('🫡', 'saluut begrepen salute understood'),
    e('🤷', 'schouders geen idee shrug dunno'),
    e('🙋', 'vinger ik hand raise me'),
  ],
  nature: [
    e('🌞', 'zon zonnig sun sunny'),
    e('🌧️', 'regen rain'),
    e('⛈️', 'onweer storm thunder'),
    e('❄️', 'sneeuw koud snow cold'),
    e('🌱', 'plant groei sprout grow'),
    e('🌳', 'boom tree'),
    e('🌻', 'zonnebloem bloem sunflower flower'),
    e('🔥', 'vuur brand heet fire hot lit'),
    e('⚡', 'bliksem snel lightning fast'),
    e('🌊', 'golf zee wave sea'),
    e('🐛', 'bug fout insect rups'),
    e('🐢', 'schildpad langzaam turtle slow'),
    e('🚀', 'raket lancering rocket launch ship'),
  ],
  food: [
    e('☕', 'koffie pauze coffee break'),
    e('🍵', 'thee tea'),
    e('🍕', 'pizza'),
    e('🍰', 'taart gebak cake'),
    e('🎂', 'verjaardag taart birthday cake'),
    e('🍪', 'koekje cookie'),
    e('🍺', 'bier borrel beer drinks'),
    e('🥂', 'proost toast cheers'),
    e('🍎', 'appel apple'),
    e('🥐', 'croissant ontbijt breakfast'),
  ],
  activity: [
    e('🎉', 'feest hoera party tada celebrate'),
    e('🎊', 'confetti feest party'),
    e('🏆', 'beker winnaar trophy winner'),
    e('🥇', 'goud eerste medaille gold first medal'),
    e('⚽', 'voetbal football soccer'),
    e('🚲', 'fiets bike bicycle'),
    e('🎯', 'doel raak target goal'),
    e('🎮', 'spel game'),
    e('🎵', 'muziek noot music note'),
    e('🏁', 'finish vlag klaar flag done'),
  ],
  objects: [
    e('💡', 'idee lamp idea bulb'),
    e('📌', 'punaise vastzetten pin pushpin'),
    e('📎', 'paperclip bijlage clip attachment'),
    e('📅', 'kalender datum calendar date'),
    e('📈', 'stijging grafiek chart up growth'),
    e('📉', 'daling grafiek chart down'),
    e('💻', 'laptop computer'),
    e('🖥️', 'scherm computer desktop screen'),
    e('🔒', 'slot beveiligd lock secure'),
    e('🔑', 'sleutel key'),
    e('🛠️', 'gereedschap tools fix'),
    e('📦', 'pakket doos package box release'),
    e('📝', 'notitie memo note write'),
    e('📣', 'aankondiging megafoon announce megaphone'),
    e('🔔', 'bel melding bell notification'),
    e('⏰', 'wekker tijd alarm clock time'),
    e('💾', 'opslaan diskette save floppy'),
    e('🧪', 'test proef experiment'),
    e('📞', 'telefoon bellen phone call'),
    e('✉️', 'brief mail envelope letter'),
  ],
  symbols: [
    e('✅', 'klaar gedaan vinkje done check yes'),
    e('☑️', 'vinkje aangevinkt check box'),
    e('❌', 'kruis nee fout cross no wrong'),
    e('⚠️', 'waarschuwing let op warning caution'),
    e('❗', 'uitroepteken belangrijk exclamation important'),
    e('❓', 'vraag vraagteken question'),
    e('➕', 'plus erbij add'),
    e('➖', 'min eraf minus'),
    e('💯', 'honderd perfect hundred'),
    e('❤️', 'hart liefde heart love'),
    e('💙', 'blauw hart blue heart'),
    e('⭐', 'ster favoriet star favourite'),
    e('✨', 'glinster nieuw sparkles new'),
    e('🆗', 'oke ok'),
    e('🔴', 'rood red'),
    e('🟢', 'groen green'),
    e('🔵', 'blauw blue'),
    e('⏳', 'wachten zandloper wait hourglass'),
    e('♻️', 'recyclen hergebruik recycle'),
  ],
};

export const GROUPS = Object.keys(EMOJI) as EmojiGroup[];
export const QUICK = ['👍', '✅', '👀', '🙏', '🎉', '😂'];

/** Every emoji one of whose words starts with the (trimmed, lower-cased) query. */
export function findEmoji(query: string): string[] {
  const q = query.trim().toLowerCase();
  return GROUPS.flatMap((g) => EMOJI[g]).filter((x) => x.words.some((w) => w.startsWith(q))).map((x) => x.char);
}
