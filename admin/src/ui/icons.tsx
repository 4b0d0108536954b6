// Icons as inline SVG paths (24×24, stroked in the current colour); nothing is loaded from outside.
const c = (x: number, y: number, r: number) => `M${x - r} ${y}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`;
const rect = (x: number, y: number, w: number, h: number, r: number) =>
  `M${x + r} ${y}h${w - 2 * r}a${r} ${r} 0 0 1 ${r} ${r}v${h - 2 * r}a${r} ${r} 0 0 1 ${-r} ${r}h${-(w - 2 * r)}a${r} ${r} 0 0 1 ${-r} ${-r}v${-(h - 2 * r)}a${r} ${r} 0 0 1 ${r} ${-r}z`;
// Two links of a chain.
const chain = 'M10 14a5 5 0 0 0 7 0l3-3a5 5 0 0 0-7-7l-1 1M14 10a5 5 0 0 0-7 0l-3 3a5 5 0 0 0 7 7l1-1';

const paths = {
  menu: 'M4 6h16M4 12h16M4 18h16',
  bell: 'M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9M10.3 21a1.94 1.94 0 0 0 3.4 0',
  home: 'M3 10.5 12 3l9 7.5V20a1 1 0 0 1-1 1h-5v-6H9v6H4a1 1 0 0 1-1-1z',
  layers: 'M12 3 2 8l10 5 10-5-10-5zM2 16l10 5 10-5M2 12l10 5 10-5',
  languages: 'M4 5h8M8 3v2M5 9c1.5 3 4 5 7 6M11 5c-1 4-3.5 7-7 9M13 21l4-9 4 9M14.5 18h5',
  image: rect(3, 3, 18, 18, 2) + c(8.5, 8.5, 1.5) + 'M21 15l-5-5L5 21',
  user: c(12, 8, 4) + 'M4 21c0-4 4-6 8-6s8 2 8 6',
  users: c(9, 8, 3.5) + 'M2.5 20c0-3.5 3-5.5 6.5-5.5s6.5 2 6.5 5.5M16 4.5a3.5 3.5 0 0 1 0 7M18 14.7c2 .6 3.5 2.3 3.5 5.3',
  groups: c(12, 7, 3) + c(5, 10, 2.2) + c(19, 10, 2.2) + 'M7 20c0-3 2.2-5 5-5s5 2 5 5M1.5 19c0-2.2 1.4-3.6 3.5-3.8M22.5 19c0-2.2-1.4-3.6-3.5-3.8',
  shield: 'M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z',
  lock: rect(4, 11, 16, 10, 2) + 'M8 11V7a4 4 0 0 1 8 0v4',
  key: c(7.5, 15.5, 4.5) + 'M10.7 12.3 20 3M16 7l3 3M13.5 9.5l2 2',
  database: 'M4 5c0-1.7 3.6-3 8-3s8 1.3 8 3-3.6 3-8 3-8-1.3-8-3zM4 5v14c0 1.7 3.6 3 8 3s8-1.3 8-3V5M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3',
  mail: rect(3, 5, 18, 14, 2) + 'M3 7l9 6 9-6',
  signin: 'M15 3h4a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2h-4M10 17l5-5-5-5M15 12H3',
  sync: 'M21 12a9 9 0 0 1-15.5 6.2L3 16M3 12a9 9 0 0 1 15.5-6.2L21 8M21 3v5h-5M3 21v-5h5',
  link: chain,
  unlink: chain + 'M3 3l18 18',
  numbered: 'M10 6h11M10 12h11M10 18h11M4 4h1v4M4 8h2M6 20H4c0-1.5 2-2 2-3.2a1 1 0 0 0-2-.3',
  pilcrow: 'M13 4v16M17 4v16M19 4h-9.5a4.5 4.5 0 0 0 0 9H13',
  transfer: 'M7 4v16M7 4 3 8M7 4l4 4M17 20V4M17 20l-4-4M17 20l4-4',
  list: 'M9 6h12M9 12h12M9 18h12M4 6h.01M4 12h.01M4 18h.01',
  server: rect(3, 4, 18, 7, 1.5) + rect(3, 13, 18, 7, 1.5) + 'M7 7.5h.01M7 16.5h.01',
  help: c(12, 12, 9) + 'M9.5 9a2.5 2.5 0 0 1 4.9.7c0 1.6-2.4 2.3-2.4 3.8M12 17h.01',
  logout: 'M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4M16 17l5-5-5-5M21 12H9',
  sun: c(12, 12, 4) + 'M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4',
  moon: 'M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z',
  monitor: rect(3, 4, 18, 12, 2) + 'M8 20h8M12 16v4',
  tablet: rect(4, 2, 16, 20, 2) + 'M11 18h2',
  phone: rect(7, 2, 10, 20, 2) + 'M11 18h2',
  copy: rect(9, 9, 12, 12, 2) + 'M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1',
  download: 'M12 3v12M7 10l5 5 5-5M4 21h16',
  plus: 'M12 5v14M5 12h14',
  x: 'M6 6l12 12M18 6 6 18',
  check: 'M5 12.5l4.5 4.5L19 7',
  eye: 'M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z' + c(12, 12, 3),
  chevron: 'M6 9l6 6 6-6',
  alert: 'M12 9v4M12 17h.01M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z',
  info: c(12, 12, 9) + 'M12 11v5M12 8h.01',
  refresh: 'M21 12a9 9 0 1 1-3-6.7L21 8M21 3v5h-5',
  search: c(11, 11, 7) + 'M21 21l-4.3-4.3',
  clock: c(12, 12, 9) + 'M12 7v5l3 2',
  edit: 'M4 20h4L19 9l-4-4L4 16zM13.5 6.5l4 4',
};

export type IconName = keyof typeof paths;

export function Icon({ name, size = 18 }: { name: IconName; size?: number }) {
  return (
    <svg
      class="icon"
      viewBox="0 0 24 24"
      width={size}
      height={size}
      fill="none"
      stroke="currentColor"
      stroke-width="1.8"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      <path d={paths[name]} />
    </svg>
  );
}
