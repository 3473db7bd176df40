// The 34 languages of the UI: code, native name and the locale tag used for dates and numbers.

export interface Language {
  code: string;
  name: string;
  tag: string;
}

export const LANGUAGES: readonly Language[] = [
  { code: 'bg', name: 'Български', tag: 'bg-BG' },
  { code: 'bs', name: 'Bosanski', tag: 'bs-BA' },
  { code: 'ca', name: 'Català', tag: 'ca-ES' },
  { code: 'cs', name: 'Čeština', tag: 'cs-CZ' },
  { code: 'da', name: 'Dansk', tag: 'da-DK' },
  { code: 'de', name: 'Deutsch', tag: 'de-DE' },
  { code: 'el', name: 'Ελληνικά', tag: 'el-GR' },
  { code: 'en', name: 'English', tag: 'en-GB' },
  { code: 'es', name: 'Español', tag: 'es-ES' },
  { code: 'et', name: 'Eesti', tag: 'et-EE' },
  { code: 'fi', name: 'Suomi', tag: 'fi-FI' },
  { code: 'fr', name: 'Français', tag: 'fr-FR' },
  { code: 'ga', name: 'Gaeilge', tag: 'ga-IE' },
  { code: 'hr', name: 'Hrvatski', tag: 'hr-HR' },
  { code: 'hu', name: 'Magyar', tag: 'hu-HU' },
  { code: 'is', name: 'Íslenska', tag: 'is-IS' },
  { code: 'it', name: 'Italiano', tag: 'it-IT' },
  { code: 'lt', name: 'Lietuvių', tag: 'lt-LT' },
  { code: 'lv', name: 'Latviešu', tag: 'lv-LV' },
  { code: 'mk', name: 'Македонски', tag: 'mk-MK' },
  { code: 'mt', name: 'Malti', tag: 'mt-MT' },
  { code: 'nb', name: 'Norsk', tag: 'nb-NO' },
  { code: 'nl', name: 'Nederlands', tag: 'nl-NL' },
  { code: 'pl', name: 'Polski', tag: 'pl-PL' },
  { code: 'pt', name: 'Português', tag: 'pt-PT' },
  { code: 'ro', name: 'Română', tag: 'ro-RO' },
  { code: 'ru', name: 'Русский', tag: 'ru-RU' },
  { code: 'sk', name: 'Slovenčina', tag: 'sk-SK' },
  { code: 'sl', name: 'Slovenščina', tag: 'sl-SI' },
  { code: 'sq', name: 'Shqip', tag: 'sq-AL' },
  { code: 'sr', name: 'Српски', tag: 'sr-RS' },
  { code: 'sv', name: 'Svenska', tag: 'sv-SE' },
  { code: 'tr', name: 'Türkçe', tag: 'tr-TR' },
  { code: 'uk', name: 'Українська', tag: 'uk-UA' },
];

const CODES = new Set(LANGUAGES.map((l) => l.code));

export function tagOf(code: string): string {
  return LANGUAGES.find((l) => l.code === code)?.tag ?? 'en-GB';
}

/** A browser or stored language as one of ours; anything unknown is English. */
export function normalise(text: string): string {
  let code = text.split(/[-_.@]/, 1)[0].trim().toLowerCase();
  if (code === 'no') code = 'nb';
  return CODES.has(code) ? code : 'en';
}
