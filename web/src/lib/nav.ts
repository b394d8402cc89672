// The section links of the header and the tab bar.
import type { IconName } from './components/Icon.svelte';

export interface Section {
  href: string;
  label: string;
  icon: IconName;
  count: number;
}

/** A link is current on its own address and below it. */
export function isCurrent(path: string, href: string): boolean {
  return path === href || path.startsWith(`${href}/`);
}

/** An image address that may be shown: http(s) only, else none. */
export function safeImageUrl(url: string | null | undefined): string | null {
  if (!url) return null;
  try {
    const parsed = new URL(url);
    return parsed.protocol === 'https:' || parsed.protocol === 'http:' ? parsed.href : null;
  } catch {
    return null;
  }
}

/** iPhone, iPad or iPod (an iPad may call itself a Mac with a touch screen). */
export function isAppleMobile(userAgent: string, platform: string, maxTouchPoints: number): boolean {
  return /iPhone|iPad|iPod/.test(userAgent) || (platform === 'MacIntel' && maxTouchPoints > 1);
}
