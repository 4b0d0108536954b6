// Typed calls of the built-in manuals: the list a user may read and one manual as HTML.
import { call } from '../../api';

export interface DocEntry {
  name: string;
  title: string;
  langs: string[];
}

export interface DocText {
  name: string;
  title: string;
  lang: string; // the language actually served
  html: string;
}

export const helpApi = {
  list: () => call<DocEntry[]>('GET', '/docs'),
  get: (name: string, lang: string) => call<DocText>('GET', `/docs/${encodeURIComponent(name)}?lang=${encodeURIComponent(lang)}`),
};
